// Notifications, escaping, number formats and the tab bar.

const NOTIFICATION_COLORS = {
  success: '#2ed573',
  error: '#ff4757',
  warning: '#ffa502',
};

export function showNotification(message, kind) {
  const box = document.createElement('div');
  box.className = 'notification';
  box.textContent = String(message);
  Object.assign(box.style, {
    position: 'fixed',
    bottom: '20px',
    right: '20px',
    padding: '12px 20px',
    color: '#ffffff',
    borderRadius: '10px',
    boxShadow: '0 4px 12px rgba(0, 0, 0, 0.3)',
    zIndex: '1000',
    background: NOTIFICATION_COLORS[kind] || '#667eea',
  });
  document.body.appendChild(box);
  setTimeout(() => box.remove(), 3000);
}

// For the few places that build markup: every value from the appliance goes through here.
export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/\u00a0/g, '&nbsp;');
}

export function formatBytes(bytes) {
  if (!bytes) return '0 Bytes';
  const units = ['Bytes', 'KB', 'MB', 'GB'];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  return parseFloat((bytes / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
}

export function formatDuration(seconds) {
  if (!seconds || typeof seconds !== 'number' || isNaN(seconds) || seconds <= 0) return '0:00';
  let s = Math.round(seconds);
  if (s > 86400) return '0:00';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  s = s % 60;
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function formatTime(seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '0:00';
  const m = Math.floor(seconds / 60);
  const s = Math.floor(seconds % 60);
  return `${m}:${String(s).padStart(2, '0')}`;
}

export function initTabs() {
  const buttons = document.querySelectorAll('.tab-btn');
  buttons.forEach((btn) => {
    btn.addEventListener('click', () => {
      document.querySelectorAll('.tab-btn').forEach((b) => b.classList.remove('active'));
      document.querySelectorAll('.tab-content').forEach((p) => p.classList.remove('active'));
      const tabId = btn.dataset.tab;
      btn.classList.add('active');
      const panel = document.getElementById('tab-' + tabId);
      if (panel) panel.classList.add('active');
      document.dispatchEvent(new CustomEvent('tabChanged', { detail: { tabId } }));
    });
  });
}
