// The OpenVPN panel: settings, start, stop and a 30-second status poll.
import { showNotification } from './ui.js';
import { getJSON, post, showClientStatus } from './vpn_panel.js';

let statusTimer = null;

function field(id) {
  return document.getElementById(id);
}

function showStatus(data) {
  showClientStatus('openvpnConnectedStatus', 'openvpnIpAddress', data);
}

export async function loadOpenVPNSettings() {
  const data = await getJSON('/api/openvpn/settings');
  if (!data) return;
  if (field('openvpnEnabled')) field('openvpnEnabled').checked = !!data.enabled;
  if (field('openvpnConfigPath')) field('openvpnConfigPath').value = data.config_path || '';
  if (field('openvpnAuthUser')) field('openvpnAuthUser').value = data.auth_user || '';
  showStatus(data);
}

export async function loadOpenVPNStatus() {
  const data = await getJSON('/api/openvpn/status');
  if (!data) return undefined;
  showStatus(data);
  return data;
}

export async function saveOpenVPNSettings() {
  const enabled = field('openvpnEnabled').checked;
  const configPath = field('openvpnConfigPath').value.trim();
  if (enabled && !configPath) {
    showNotification('Укажите путь к конфигурационному файлу', 'error');
    return;
  }
  const body = { enabled, config_path: configPath, auth_user: field('openvpnAuthUser').value.trim() };
  const password = field('openvpnPassword').value;
  if (password && password !== '********') body.password = password;
  await post('/api/openvpn/settings', body, {
    ok: 'Настройки OpenVPN сохранены',
    failed: 'Ошибка сохранения настроек OpenVPN',
    thrown: 'Ошибка сохранения',
    then: async () => {
      field('openvpnPassword').value = '';
      await loadOpenVPNSettings();
    },
  });
}

export async function startOpenVPN() {
  await post('/api/openvpn/start', undefined, {
    ok: 'OpenVPN запущен',
    failed: 'Ошибка запуска OpenVPN',
    thrown: 'Ошибка запуска',
    then: async () => {
      startStatusPolling();
      await loadOpenVPNSettings();
    },
  });
}

export async function stopOpenVPN() {
  await post('/api/openvpn/stop', undefined, {
    ok: 'OpenVPN остановлен',
    failed: 'Ошибка остановки OpenVPN',
    thrown: 'Ошибка остановки',
    then: loadOpenVPNSettings,
  });
}

export function toggleOpenvpnPasswordVisibility() {
  const input = field('openvpnPassword');
  if (input) input.type = input.type === 'password' ? 'text' : 'password';
}

export function startStatusPolling() {
  stopStatusPolling();
  statusTimer = setInterval(loadOpenVPNStatus, 30000);
}

export function stopStatusPolling() {
  if (statusTimer) clearInterval(statusTimer);
  statusTimer = null;
}
