// The file picker: a modal over the server's directory browser. Rows carry their path as data and get
// their actions from listeners; every name and path is inserted as text (a file name can hold markup).

import { showNotification } from './ui.js';

const DEFAULT_START = '/etc/openvpn';

const state = {
    currentPath: DEFAULT_START,
    callback: null,
    load: 0, // the newest load; replies to older ones are dropped
};

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = String(text);
    return e;
}

// 0 gives "0 B"; otherwise the largest unit that keeps the number at least 1, two decimals at most.
export function formatFileSize(bytes) {
    const n = Number(bytes);
    if (!n || n < 0 || !isFinite(n)) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB'];
    let i = 0;
    while (i < units.length - 1 && n >= Math.pow(1024, i + 1)) i++;
    return parseFloat((n / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
}

function showMessage(text) {
    const list = $('fileBrowserList');
    if (list) list.replaceChildren(el('div', 'file-browser-message', text));
}

function closeFileBrowser() {
    const modal = $('fileBrowserModal');
    if (modal) modal.hidden = true;
    state.callback = null;
    state.load++;
}

function choose(path) {
    const callback = state.callback;
    closeFileBrowser();
    if (callback) callback(path);
}

// A click on a file row: the path goes into the OpenVPN configuration field.
function chooseRow(path) {
    const field = $('openvpnConfigPath');
    if (field) field.value = path;
    closeFileBrowser();
    showNotification('Файл выбран: ' + path, 'success');
}

function modTimeText(value) {
    const d = new Date(value);
    return isNaN(d.getTime()) ? '' : d.toLocaleString();
}

function renderItems(items) {
    const table = el('table', 'file-browser-table');
    const head = el('tr');
    head.append(el('th', '', 'Имя'), el('th', '', 'Размер'), el('th', '', 'Дата изменения'), el('th'));
    table.append(el('thead'));
    table.tHead.append(head);
    const body = el('tbody');
    for (const item of items) {
        const row = el('tr', 'fb-row');
        row.dataset.path = String(item.path ?? '');
        row.dataset.dir = item.is_dir ? 'true' : 'false';
        row.append(
            el('td', 'fb-name', (item.is_dir ? '📁 ' : '📄 ') + String(item.name ?? '')),
            el('td', 'fb-size', item.is_dir ? '-' : formatFileSize(item.size)),
            el('td', 'fb-time', modTimeText(item.mod_time)),
        );
        const action = el('td', 'fb-action');
        if (!item.is_dir) {
            const pick = el('button', 'btn btn-success fb-choose', 'Выбрать');
            pick.type = 'button';
            action.append(pick);
        }
        row.append(action);
        body.append(row);
    }
    table.append(body);
    $('fileBrowserList').replaceChildren(table);
}

function onListClick(event) {
    const row = event.target.closest('tr.fb-row');
    if (!row) return;
    const path = row.dataset.path;
    if (event.target.closest('.fb-choose')) {
        choose(path);
    } else if (row.dataset.dir === 'true') {
        loadDirectory(path);
    } else {
        chooseRow(path);
    }
}

async function loadDirectory(path) {
    const load = ++state.load;
    showMessage('Загрузка...');
    let response;
    let data;
    try {
        response = await fetch('/api/browse?path=' + encodeURIComponent(path), { credentials: 'same-origin' });
        if (load !== state.load) return;
        // Only a lost session leaves the page; a refused folder (403) is an error like any other.
        if (response.status === 401) {
            window.location.href = '/login';
            return;
        }
        if (!response.ok) {
            showMessage('Ошибка загрузки директории');
            return;
        }
        data = await response.json();
    } catch (err) {
        if (load === state.load) showMessage('Ошибка загрузки');
        return;
    }
    if (load !== state.load) return;
    state.currentPath = String(data.current_path ?? path);
    const field = $('fileBrowserPath');
    if (field) field.value = state.currentPath;
    if (!data.is_dir) {
        choose(state.currentPath);
        return;
    }
    const items = Array.isArray(data.items) ? data.items : [];
    if (items.length === 0) {
        showMessage('Папка пуста');
        return;
    }
    renderItems(items);
}

function goUp() {
    const up = state.currentPath.substring(0, state.currentPath.lastIndexOf('/'));
    if (up) loadDirectory(up);
}

function goToTyped() {
    const field = $('fileBrowserPath');
    if (field && field.value) loadDirectory(field.value);
}

function bindModal() {
    const modal = $('fileBrowserModal');
    if (!modal || modal.dataset.bound) return;
    modal.dataset.bound = 'true';
    $('fileBrowserCloseBtn').addEventListener('click', closeFileBrowser);
    $('fileBrowserCancelBtn').addEventListener('click', closeFileBrowser);
    $('fileBrowserUpBtn').addEventListener('click', goUp);
    $('fileBrowserGoBtn').addEventListener('click', goToTyped);
    $('fileBrowserSelectBtn').addEventListener('click', goToTyped);
    $('fileBrowserPath').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') goToTyped();
    });
    $('fileBrowserList').addEventListener('click', onListClick);
}

// Opens the picker at `startPath` ("/etc/openvpn" without one); `callback` gets the chosen file's path.
export function openFileBrowser(callback, startPath) {
    const modal = $('fileBrowserModal');
    if (!modal) return;
    bindModal();
    state.callback = typeof callback === 'function' ? callback : null;
    state.currentPath = startPath || DEFAULT_START;
    $('fileBrowserPath').value = state.currentPath;
    modal.hidden = false;
    loadDirectory(state.currentPath);
}
