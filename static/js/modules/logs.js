// The log tab: the newest 500 events, filtered in the browser by category and level. Every value from
// the appliance is inserted as text.

import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

// The level's style is chosen from this table only; other levels get the plain style.
const LEVEL_CLASSES = {
    INFO: 'level-info',
    SETTINGS: 'level-settings',
    WARNING: 'level-warning',
    ERROR: 'level-error',
};

function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = String(text);
    return e;
}

function showMessage(list, text) {
    list.replaceChildren(el('div', 'logs-empty', text));
}

function filterValue(id) {
    const select = document.getElementById(id);
    return select ? select.value : 'all';
}

function formatLogTime(timestamp) {
    const d = new Date(timestamp);
    return isNaN(d.getTime()) ? String(timestamp ?? '') : d.toLocaleString('ru-RU');
}

function logLine(entry) {
    const line = el('div', 'log-entry');
    const level = String(entry.level ?? '');
    const levelClass = Object.prototype.hasOwnProperty.call(LEVEL_CLASSES, level) ? LEVEL_CLASSES[level] : '';
    line.append(
        el('span', 'log-time', formatLogTime(entry.timestamp)),
        el('span', levelClass ? `log-level ${levelClass}` : 'log-level', level),
        el('span', 'log-category', entry.category ?? ''),
        el('span', 'log-message', entry.message ?? ''),
    );
    if (entry.details) line.append(el('div', 'log-details', entry.details));
    return line;
}

export async function loadLogs() {
    const list = document.getElementById('logsList');
    if (!list) return;
    const response = await fetchWithAuth('/api/logs');
    let entries;
    try {
        if (!response || !response.ok) throw new Error('status ' + (response ? response.status : 'none'));
        entries = await response.json();
    } catch (err) {
        showMessage(list, 'Ошибка загрузки логов');
        return;
    }
    if (!Array.isArray(entries) || entries.length === 0) {
        showMessage(list, 'Нет записей в логах');
        return;
    }
    const category = filterValue('logFilterCategory');
    const level = filterValue('logFilterLevel');
    const shown = entries.filter((e) => (category === 'all' || e.category === category) &&
        (level === 'all' || e.level === level));
    list.replaceChildren(...shown.map(logLine));
}

export async function clearLogs() {
    const response = await fetchWithAuth('/api/logs/clear', { method: 'POST' });
    if (response && response.ok) {
        showNotification('Логи очищены', 'success');
        await loadLogs();
    } else {
        showNotification('Ошибка очистки логов', 'error');
    }
}

export function initLogsFilters() {
    for (const id of ['logFilterCategory', 'logFilterLevel']) {
        const select = document.getElementById(id);
        if (!select || select.dataset.logsBound) continue;
        select.dataset.logsBound = 'true';
        select.addEventListener('change', loadLogs);
    }
}
