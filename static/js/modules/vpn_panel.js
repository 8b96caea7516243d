// What the three VPN panels share: the status display of a client panel and the request routine
// that turns a failed or thrown request into the panel's notification.
import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

const CONNECTED_COLOR = '#2ed573';
const DISCONNECTED_COLOR = '#ff4757';

export function setText(id, text, color) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = text;
  if (color) el.style.color = color;
}

export function showClientStatus(statusId, ipId, data) {
  const connected = !!(data && data.connected);
  setText(statusId, connected ? '✅ Подключен' : '⏹ Отключен', connected ? CONNECTED_COLOR : DISCONNECTED_COLOR);
  setText(ipId, (data && data.connection_ip) || '-');
}

export { CONNECTED_COLOR, DISCONNECTED_COLOR };

// GET of a JSON object; nothing when the request fails.
export async function getJSON(url) {
  try {
    const response = await fetchWithAuth(url);
    if (!response || !response.ok) return undefined;
    return await response.json();
  } catch (err) {
    console.error('Request failed:', url, err);
    return undefined;
  }
}

// POST with an optional JSON body. Success: the success notice and `then`. A failed reply: `failed`
// (a text, or a function of the reply giving one). Thrown: `thrown`.
export async function post(url, body, { ok, failed, thrown, then }) {
  try {
    const options = { method: 'POST' };
    if (body !== undefined) options.body = JSON.stringify(body);
    const response = await fetchWithAuth(url, options);
    if (!response) throw new Error('no reply');
    if (!response.ok) {
      showNotification(typeof failed === 'function' ? await failed(response) : failed, 'error');
      return false;
    }
    showNotification(ok, 'success');
    if (then) await then(response);
    return true;
  } catch (err) {
    console.error('Request failed:', url, err);
    showNotification(thrown, 'error');
    return false;
  }
}
