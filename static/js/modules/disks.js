// Disk card: listing, mount, unmount and format.
import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

let disks = [];
let selectedDisk = null;
let statusTimer = null;

const $ = (id) => document.getElementById(id);

function show(id, visible) {
  const el = $(id);
  if (el) el.style.display = visible ? '' : 'none';
}

function showResult(text, ok) {
  const line = $('diskOperationStatus');
  if (!line) return;
  line.textContent = text;
  line.style.color = ok ? '#30d158' : '#ff3b30';
  show('diskStatus', true);
  if (statusTimer) clearTimeout(statusTimer);
  statusTimer = setTimeout(() => show('diskStatus', false), 5000);
}

async function post(url, body) {
  const r = await fetchWithAuth(url, { method: 'POST', body: JSON.stringify(body) });
  return !!r && r.ok;
}

export async function loadDisks() {
  const r = await fetchWithAuth('/api/disks');
  if (!r || !r.ok) return;
  let list;
  try {
    list = await r.json();
  } catch (err) {
    return;
  }
  if (!Array.isArray(list)) return;
  disks = list;
  const select = $('diskSelect');
  if (!select) return;
  select.replaceChildren(new Option('Выберите диск...', ''));
  for (const d of list) {
    select.add(new Option(`${d.mount_point ? '✅' : '⭕'} ${d.device} - ${d.size} - ${d.filesystem || 'нет ФС'}`,
      d.device));
  }
}

export function onDiskSelected(device) {
  const d = disks.find((x) => x.device === device);
  if (!d) return;
  selectedDisk = d;
  show('diskInfo', true);
  $('diskDevice').textContent = d.device || '-';
  $('diskSize').textContent = d.size || '-';
  $('diskType').textContent = d.type || '-';
  $('diskFilesystem').textContent = d.filesystem || 'не отформатирован';
  $('diskMountPoint').textContent = d.mount_point || 'не смонтирован';
  $('diskFree').textContent = d.free || '-';
  show('mountSettings', true);
  show('formatSettings', true);
  const mounted = !!d.mount_point;
  $('mountPoint').value = mounted ? d.mount_point : '';
  show('mountDiskBtn', !mounted);
  show('unmountDiskBtn', mounted);
  show('removeConfigOption', mounted);
}

export async function mountDisk() {
  if (!selectedDisk) {
    showNotification('Выберите диск', 'error');
    return;
  }
  const mountPoint = $('mountPoint').value.trim();
  if (!mountPoint) {
    showNotification('Укажите точку монтирования', 'error');
    return;
  }
  const save = $('saveMountConfig').checked;
  showNotification('Монтирование диска...', 'info');
  if (!(await post('/api/disk/mount', { device: selectedDisk.device, mount_point: mountPoint, save_config: save }))) {
    showNotification('Ошибка монтирования', 'error');
    showResult('Ошибка монтирования', false);
    return;
  }
  showNotification(`Диск ${selectedDisk.device} смонтирован в ${mountPoint}${save ? ' и настройка сохранена' : ''}`,
    'success');
  await loadDisks();
  showResult('Диск смонтирован успешно', true);
}

export async function unmountDisk() {
  if (!selectedDisk || !selectedDisk.mount_point) {
    showNotification('Диск не смонтирован', 'error');
    return;
  }
  const remove = $('removeMountConfig').checked;
  showNotification('Отмонтирование диска...', 'info');
  const ok = await post('/api/disk/unmount', {
    mount_point: selectedDisk.mount_point, device: selectedDisk.device, remove_config: remove,
  });
  if (!ok) {
    showNotification('Ошибка отмонтирования', 'error');
    showResult('Ошибка отмонтирования', false);
    return;
  }
  showNotification(`Диск ${selectedDisk.device} отмонтирован${remove ? ' и настройка удалена' : ''}`, 'success');
  await loadDisks();
  showResult('Диск отмонтирован успешно', true);
}

export async function formatDisk() {
  if (!selectedDisk) {
    showNotification('Выберите диск', 'error');
    return;
  }
  const device = selectedDisk.device;
  if (!window.confirm(`⚠️ ВНИМАНИЕ! Вы собираетесь отформатировать диск ${device}\n\n` +
    'Это удалит ВСЕ данные на диске. Продолжить?')) return;
  const filesystem = $('formatFilesystem').value || 'ext4';
  const label = $('formatLabel').value;
  showNotification('Форматирование диска... Это может занять некоторое время', 'info');
  if (!(await post('/api/disk/format', { device, filesystem, label }))) {
    showNotification('Ошибка форматирования', 'error');
    showResult('Ошибка форматирования', false);
    return;
  }
  showNotification(`Диск ${device} отформатирован в ${filesystem}`, 'success');
  await loadDisks();
  showResult('Диск отформатирован успешно', true);
}

export function initDiskHandlers() {
  show('diskStatus', false);
}
