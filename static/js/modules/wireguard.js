// The WireGuard panel: settings, start, stop and a 30-second status poll after a start.
import { showNotification } from './ui.js';
import { getJSON, post, showClientStatus } from './vpn_panel.js';

let statusTimer = null;

const TEXT_FIELDS = [
  ['wireguardInterface', 'interface', 'wg0'],
  ['wireguardPrivateKey', 'private_key', ''],
  ['wireguardAddress', 'address', ''],
  ['wireguardDNS', 'dns', ''],
  ['wireguardPeerPublicKey', 'peer_public_key', ''],
  ['wireguardPresharedKey', 'peer_preshared_key', ''],
  ['wireguardAllowedIPs', 'peer_allowed_ips', '0.0.0.0/0'],
  ['wireguardEndpoint', 'peer_endpoint', ''],
];
const NUMBER_FIELDS = [
  ['wireguardMTU', 'mtu', 1420],
  ['wireguardPersistentKeepalive', 'peer_persistent_keepalive', 25],
];

function field(id) {
  return document.getElementById(id);
}

function updateStatusDisplay(data) {
  showClientStatus('wireguardConnectedStatus', 'wireguardIpAddress', data);
}

export async function loadWireGuardSettings() {
  const data = await getJSON('/api/wireguard/settings');
  if (!data) return;
  if (field('wireguardEnabled')) field('wireguardEnabled').checked = !!data.enabled;
  for (const [id, key, fallback] of TEXT_FIELDS) if (field(id)) field(id).value = data[key] || fallback;
  for (const [id, key, fallback] of NUMBER_FIELDS) if (field(id)) field(id).value = data[key] || fallback;
  updateStatusDisplay(data);
}

export async function loadWireGuardStatus() {
  const data = await getJSON('/api/wireguard/status');
  if (!data) return undefined;
  updateStatusDisplay(data);
  return data;
}

export async function saveWireGuardSettings() {
  const body = { enabled: field('wireguardEnabled').checked };
  for (const [id, key, fallback] of TEXT_FIELDS) body[key] = field(id).value.trim() || fallback;
  for (const [id, key, fallback] of NUMBER_FIELDS) body[key] = parseInt(field(id).value, 10) || fallback;
  if (body.enabled) {
    if (!body.private_key) return showNotification('Укажите приватный ключ', 'error');
    if (!body.peer_public_key) return showNotification('Укажите публичный ключ пира', 'error');
    if (!body.peer_endpoint) return showNotification('Укажите endpoint сервера', 'error');
  }
  await post('/api/wireguard/settings', body, {
    ok: 'Настройки WireGuard сохранены',
    failed: 'Ошибка сохранения настроек WireGuard',
    thrown: 'Ошибка сохранения',
    then: loadWireGuardSettings,
  });
}

export async function startWireGuard() {
  await post('/api/wireguard/start', undefined, {
    ok: 'WireGuard запущен',
    failed: async (response) => 'Ошибка запуска WireGuard: ' + (await response.text()),
    thrown: 'Ошибка запуска',
    then: async () => {
      startStatusPolling();
      await loadWireGuardSettings();
    },
  });
}

export async function stopWireGuard() {
  await post('/api/wireguard/stop', undefined, {
    ok: 'WireGuard остановлен',
    failed: 'Ошибка остановки WireGuard',
    thrown: 'Ошибка остановки',
    then: loadWireGuardSettings,
  });
}

export function startStatusPolling() {
  stopStatusPolling();
  statusTimer = setInterval(loadWireGuardStatus, 30000);
}

export function stopStatusPolling() {
  if (statusTimer) clearInterval(statusTimer);
  statusTimer = null;
}
