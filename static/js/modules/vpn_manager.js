// The default-VPN panel: the operator's choice, start and stop of the default VPN, its status.
import { CONNECTED_COLOR, DISCONNECTED_COLOR, getJSON, post, setText } from './vpn_panel.js';

const NAMES = { openvpn: 'OpenVPN', wireguard: 'WireGuard' };
let loaders = [];

export function setLoadFunctions(loadOpenVPN, loadWireGuard) {
  loaders = [loadOpenVPN, loadWireGuard];
}

export async function loadVPNSettings() {
  const data = await getJSON('/api/vpn/settings');
  if (!data) return;
  const select = document.getElementById('defaultVPNSelect');
  if (select) select.value = data.default_vpn || 'none';
}

export async function loadVPNStatus() {
  const data = await getJSON('/api/vpn/status');
  if (!data) return undefined;
  const current = data.current_vpn || 'none';
  const active = current !== 'none';
  setText('vpnStatusText', active ? '✅ Активен' : '⏹ Неактивен', active ? CONNECTED_COLOR : DISCONNECTED_COLOR);
  setText('currentVPNText', NAMES[current] || 'Нет');
  setText('vpnIpAddress', (NAMES[current] && data[current + '_connection_ip']) || '-');
  return data;
}

function reloadAll() {
  loadVPNStatus();
  for (const load of loaders) if (load) load();
}

export async function saveDefaultVPN() {
  const select = document.getElementById('defaultVPNSelect');
  await post('/api/vpn/settings', { default_vpn: (select && select.value) || 'none' }, {
    ok: 'Настройки VPN сохранены',
    failed: 'Ошибка сохранения настроек VPN',
    thrown: 'Ошибка сохранения',
    then: loadVPNSettings,
  });
}

export async function startVPN() {
  await post('/api/vpn/start', undefined, {
    ok: 'VPN запущен',
    failed: 'Ошибка запуска VPN',
    thrown: 'Ошибка запуска',
    then: () => setTimeout(reloadAll, 2000),
  });
}

export async function stopVPN() {
  await post('/api/vpn/stop', undefined, {
    ok: 'VPN остановлен',
    failed: 'Ошибка остановки VPN',
    thrown: 'Ошибка остановки',
    then: () => setTimeout(reloadAll, 1000),
  });
}
