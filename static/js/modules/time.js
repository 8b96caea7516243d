// Time card: mode, NTP server, zone, manual date and time, sync; the browser's own clock every second.
import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

const DEFAULT_NTP_SERVER = 'pool.ntp.org';
const DEFAULT_ZONE = 'Europe/Moscow';
let clockTimer = null;

const $ = (id) => document.getElementById(id);

function showModeBlocks(mode) {
  $('ntpSettings').style.display = mode === 'ntp' ? '' : 'none';
  $('manualTimeSettings').style.display = mode === 'manual' ? '' : 'none';
}

async function getSettings() {
  const r = await fetchWithAuth('/api/time/settings');
  if (!r || !r.ok) return undefined;
  try {
    return await r.json();
  } catch (err) {
    return undefined;
  }
}

function refreshClock() {
  const now = new Date();
  const local = $('currentLocalTime');
  if (!local) return;
  local.textContent = now.toLocaleTimeString('ru-RU', { hour12: false });
  $('currentUTCTime').textContent = now.toLocaleTimeString('ru-RU', { hour12: false, timeZone: 'UTC' });
  $('currentDate').textContent = now.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
}

async function loadTimeStatus() {
  const s = await getSettings();
  if (!s) return;
  const line = $('timeSyncStatus');
  if (s.time_mode === 'ntp') {
    line.textContent = '✅ NTP синхронизация';
    line.style.color = '#30d158';
  } else {
    line.textContent = '🕐 Ручная настройка';
    line.style.color = '#ff9500';
  }
  $('lastSyncTime').textContent = new Date().toLocaleString('ru-RU');
}

export async function loadTimeSettings() {
  const s = await getSettings();
  if (!s) return;
  const mode = s.time_mode || 'ntp';
  $('timeMode').value = mode;
  $('ntpServer').value = s.ntp_server || DEFAULT_NTP_SERVER;
  $('timezone').value = s.timezone || DEFAULT_ZONE;
  showModeBlocks(mode);
  $('utcOffset').textContent = s.utc_offset || '-';
  refreshClock();
  await loadTimeStatus();
}

export function onTimeModeChanged() {
  showModeBlocks($('timeMode').value);
}

export async function syncTime() {
  showNotification('Синхронизация времени...', 'info');
  const r = await fetchWithAuth('/api/time/sync', { method: 'POST' });
  if (!r || !r.ok) {
    showNotification('Ошибка синхронизации времени', 'error');
    return;
  }
  showNotification('Время синхронизировано успешно', 'success');
  await loadTimeSettings();
}

export async function applyTimeSettings() {
  const mode = $('timeMode').value || 'ntp';
  const server = $('ntpServer').value || DEFAULT_NTP_SERVER;
  const zone = $('timezone').value || DEFAULT_ZONE;
  let dateTime = '';
  if (mode === 'manual') {
    const date = $('manualDate').value;
    const time = $('manualTime').value;
    if (!date || !time) {
      showNotification('Укажите дату и время', 'error');
      return;
    }
    dateTime = `${date} ${time}`;
  }
  showNotification('Применение настроек...', 'info');
  const r = await fetchWithAuth('/api/time/settings', {
    method: 'POST',
    body: JSON.stringify({ time_mode: mode, ntp_server: server, timezone: zone, date_time: dateTime }),
  });
  if (!r || !r.ok) {
    showNotification('Ошибка применения настроек', 'error');
    return;
  }
  showNotification(`Настройки времени применены (${mode === 'ntp' ? 'NTP' : 'ручная'})`, 'success');
  await loadTimeSettings();
}

export function initTimeHandlers() {
  stopTimeUpdater();
  refreshClock();
  clockTimer = setInterval(refreshClock, 1000);
}

export function stopTimeUpdater() {
  if (clockTimer) clearInterval(clockTimer);
  clockTimer = null;
}
