// The storage panel of the device tab.
//
// ==== Recordings directory ====
// Self-contained (its imports carry names of their own), so the FTP half can follow in the same file.
import { fetchWithAuth as fetchRecordingsDir } from './api.js';
import { showNotification as notifyRecordingsDir } from './ui.js';

export async function loadStorageSettings() {
    const field = document.getElementById('recordingsDir');
    const response = await fetchRecordingsDir('/api/storage/settings');
    if (!field || !response || !response.ok) return;
    try {
        const data = await response.json();
        if (data && typeof data.recordings_dir === 'string' && data.recordings_dir) field.value = data.recordings_dir;
    } catch (err) {
        console.error('Storage settings:', err);
    }
}

export async function saveStorageSettings() {
    const field = document.getElementById('recordingsDir');
    const dir = field ? field.value.trim() : '';
    if (!dir) {
        notifyRecordingsDir('Укажите папку для записей', 'error');
        return;
    }
    const response = await fetchRecordingsDir('/api/storage/settings', {
        method: 'POST',
        body: JSON.stringify({ recordings_dir: dir }),
    });
    if (!response) {
        notifyRecordingsDir('Ошибка сохранения', 'error');
        return;
    }
    if (!response.ok) {
        notifyRecordingsDir('Ошибка сохранения настроек', 'error');
        return;
    }
    notifyRecordingsDir('Настройки хранилища сохранены', 'success');
    // Shown only: the FTP root is saved with the FTP settings.
    const ftpRoot = document.getElementById('ftpRootDir');
    if (ftpRoot && !ftpRoot.value) ftpRoot.value = dir;
}
// ==== End of the recordings directory ====

// ==== FTP server ====
// Self-contained, like the recordings-directory half above.
import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

const FTP_MASKED_PASSWORD = '********';

function setFtpStatus(running) {
  const status = document.getElementById('ftpRunningStatus');
  if (!status) return;
  status.textContent = running ? '✅ Запущен' : '⏹ Остановлен';
  status.style.color = running ? '#2ed573' : '#ff4757';
}

export async function loadFTPSettings() {
  try {
    const response = await fetchWithAuth('/api/ftp/settings');
    if (!response || !response.ok) throw new Error(response ? `HTTP ${response.status}` : 'no response');
    const s = await response.json();
    document.getElementById('ftpEnabled').checked = s.enabled === true;
    document.getElementById('ftpPort').value = s.port ? String(s.port) : '21';
    document.getElementById('ftpUsername').value = s.username || '';
    document.getElementById('ftpRootDir').value = s.root_dir || '';
    document.getElementById('ftpAllowDownload').checked = s.allow_download !== false;
    document.getElementById('ftpAllowUpload').checked = s.allow_upload === true;
    setFtpStatus(s.running === true);
  } catch (err) {
    console.error('Error loading FTP settings:', err);
  }
}

export async function saveFTPSettings() {
  const username = document.getElementById('ftpUsername').value;
  if (!username) {
    showNotification('Укажите имя пользователя FTP', 'error');
    return;
  }
  const passwordField = document.getElementById('ftpPassword');
  const portText = document.getElementById('ftpPort').value;
  const body = {
    enabled: document.getElementById('ftpEnabled').checked,
    port: parseInt(portText || '21', 10),
    username,
    root_dir: document.getElementById('ftpRootDir').value,
    allow_download: document.getElementById('ftpAllowDownload').checked,
    allow_upload: document.getElementById('ftpAllowUpload').checked,
  };
  if (passwordField.value && passwordField.value !== FTP_MASKED_PASSWORD) body.password = passwordField.value;
  try {
    const response = await fetchWithAuth('/api/ftp/settings', { method: 'POST', body: JSON.stringify(body) });
    if (!response) throw new Error('no response');
    if (response.ok) {
      showNotification('Настройки FTP сохранены', 'success');
      passwordField.value = '';
      await loadFTPSettings();
    } else {
      showNotification('Ошибка сохранения настроек FTP', 'error');
    }
  } catch (err) {
    console.error('Error saving FTP settings:', err);
    showNotification('Ошибка сохранения', 'error');
  }
}

// One start or stop request; the texts differ only in their verbs.
async function ftpControl(path, done, failed, requestFailed) {
  try {
    const response = await fetchWithAuth(path, { method: 'POST' });
    if (!response) throw new Error('no response');
    if (response.ok) {
      showNotification(done, 'success');
      await loadFTPSettings();
    } else {
      showNotification(failed, 'error');
    }
  } catch (err) {
    console.error(`Error calling ${path}:`, err);
    showNotification(requestFailed, 'error');
  }
}

export function startFTPServer() {
  return ftpControl('/api/ftp/start', 'FTP сервер запущен', 'Ошибка запуска FTP сервера', 'Ошибка запуска');
}

export function stopFTPServer() {
  return ftpControl('/api/ftp/stop', 'FTP сервер остановлен', 'Ошибка остановки FTP сервера', 'Ошибка остановки');
}

// Switches a password field between hidden and plain text (the FTP card's, unless another is named).
export function togglePasswordVisibility(fieldId = 'ftpPassword') {
  const field = document.getElementById(fieldId);
  if (field) field.type = field.type === 'password' ? 'text' : 'password';
}
