// Entry script: start-up order, control bindings, tab events.
import { checkAuth, logout, changePassword } from './modules/api.js';
import { showNotification, initTabs } from './modules/ui.js';
import { disconnectWebSocket, getCurrentChannel } from './modules/websocket.js';

// Attaches one action to each control that exists and has none yet; safe to run any number of times.
function bind(id, event, action) {
  const el = document.getElementById(id);
  if (!el || el.dataset.bound) return;
  el.dataset.bound = 'true';
  el.addEventListener(event, action);
}

async function onChangePassword() {
  const oldField = document.getElementById('oldPassword');
  const newField = document.getElementById('newPassword');
  const confirmField = document.getElementById('confirmPassword');
  const oldPassword = oldField.value;
  const newPassword = newField.value;
  if (!oldPassword || !newPassword) {
    showNotification('Заполните все поля', 'error');
    return;
  }
  if (newPassword !== confirmField.value) {
    showNotification('Пароли не совпадают', 'error');
    return;
  }
  if (newPassword.length < 4) {
    showNotification('Пароль должен быть минимум 4 символа', 'error');
    return;
  }
  if (await changePassword(oldPassword, newPassword)) {
    showNotification('Пароль изменён', 'success');
    oldField.value = '';
    newField.value = '';
    confirmField.value = '';
  } else {
    showNotification('Ошибка смены пароля', 'error');
  }
}

function onLogout() {
  disconnectWebSocket();
  logout();
}

export function bindEventHandlers() {
  bind('logoutBtn', 'click', onLogout);
  bind('changePasswordBtn', 'click', onChangePassword);
}

document.addEventListener('DOMContentLoaded', async () => {
  if (!(await checkAuth())) return;
  initTabs();
  new MutationObserver(() => bindEventHandlers()).observe(document.body, { childList: true, subtree: true });
  setTimeout(bindEventHandlers, 100);

  document.addEventListener('tabChanged', () => setTimeout(bindEventHandlers, 100));
  setInterval(bindEventHandlers, 2000);
});

window.addEventListener('beforeunload', () => {
  const channel = getCurrentChannel();
  if (channel) sessionStorage.setItem('selectedChannel', channel);
  disconnectWebSocket();
});
