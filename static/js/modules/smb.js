// The SMB client card: settings, the connection test and the connected status.

import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';
import { togglePasswordVisibility } from './storage.js';

const MASKED = '********';

function field(id) {
  return document.getElementById(id);
}

function setSmbStatus(connected) {
  const status = field('smbConnectedStatus');
  if (!status) return;
  status.textContent = connected ? '✅ Подключен' : '⏹ Отключен';
  status.style.color = connected ? '#2ed573' : '#ff4757';
}

// The test button works only once a server and a user name are typed.
export function updateTestButtonState() {
  const button = field('testSmbBtn');
  if (!button) return;
  const ready = !!(field('smbServer').value && field('smbUsername').value);
  button.disabled = !ready;
  button.style.opacity = ready ? '1' : '0.5';
  button.style.cursor = ready ? 'pointer' : 'not-allowed';
  button.title = ready ? 'Проверить подключение' : 'Заполните сервер и имя пользователя';
}

async function loadSMBStatus() {
  const response = await fetchWithAuth('/api/smb/status');
  if (!response || !response.ok) throw new Error(response ? `HTTP ${response.status}` : 'no response');
  const s = await response.json();
  return s.connected === true;
}

export async function loadSMBSettings() {
  try {
    const response = await fetchWithAuth('/api/smb/settings');
    if (!response || !response.ok) throw new Error(response ? `HTTP ${response.status}` : 'no response');
    const s = await response.json();
    field('smbEnabled').checked = s.enabled === true;
    field('smbAutoStart').checked = s.auto_start === true;
    field('smbServer').value = s.server || '';
    field('smbPort').value = s.port ? String(s.port) : '445';
    field('smbShare').value = s.share || '';
    field('smbWorkgroup').value = s.workgroup || 'WORKGROUP';
    field('smbUsername').value = s.username || '';
    field('smbBasePath').value = s.base_path || '';
    updateTestButtonState();
    setSmbStatus(await loadSMBStatus());
  } catch (err) {
    console.error('Error loading SMB settings:', err);
  }
}

// True when the settings were saved.
export async function saveSMBSettings() {
  const server = field('smbServer').value;
  const username = field('smbUsername').value;
  if (!server) {
    showNotification('Укажите сервер SMB', 'error');
    return false;
  }
  if (!username) {
    showNotification('Укажите имя пользователя SMB', 'error');
    return false;
  }
  const passwordField = field('smbPassword');
  const body = {
    enabled: field('smbEnabled').checked,
    auto_start: field('smbAutoStart').checked,
    server,
    port: parseInt(field('smbPort').value || '445', 10),
    share: field('smbShare').value,
    workgroup: field('smbWorkgroup').value || 'WORKGROUP',
    username,
    base_path: field('smbBasePath').value,
  };
  if (passwordField.value && passwordField.value !== MASKED) body.password = passwordField.value;
  try {
    const response = await fetchWithAuth('/api/smb/settings', { method: 'POST', body: JSON.stringify(body) });
    if (!response) throw new Error('no response');
    if (!response.ok) {
      showNotification('Ошибка сохранения настроек SMB', 'error');
      return false;
    }
    showNotification('Настройки SMB сохранены', 'success');
    passwordField.value = '';
    await loadSMBSettings();
    updateTestButtonState();
    return true;
  } catch (err) {
    console.error('Error saving SMB settings:', err);
    showNotification('Ошибка сохранения', 'error');
    return false;
  }
}

export async function testSMBConnection() {
  if (!field('smbServer').value || !field('smbUsername').value) {
    showNotification('Сначала заполните сервер и имя пользователя', 'warning');
    return;
  }
  showNotification('Проверка подключения...', 'info');
  // The status is asked also after a failed save: it tells whether the uploader is connected now.
  await saveSMBSettings();
  // The uploader connects in the background.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  try {
    if (await loadSMBStatus()) {
      showNotification('✅ SMB подключен успешно', 'success');
      setSmbStatus(true);
    } else {
      showNotification('❌ SMB не подключен. Проверьте настройки', 'error');
      setSmbStatus(false);
    }
  } catch (err) {
    console.error('Error testing SMB connection:', err);
    showNotification('Ошибка проверки подключения', 'error');
  }
}

export function toggleSmbPasswordVisibility() {
  togglePasswordVisibility('smbPassword');
}
