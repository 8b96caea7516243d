// The archive tab: the listing with its channel filter, per-entry players, downloads and the batch
// delete. Every value from the appliance is inserted as text, never as markup.

import { fetchWithAuth } from './api.js';
import { showNotification, formatBytes, formatDuration, formatTime } from './ui.js';

const selected = new Set();
const players = [];          // {audio|video element, container}
const prefetched = new Map(); // key -> object URL of the whole audio file

// The audio files of a listing are fetched ahead one at a time, in list order, so the browser's few
// connections per host stay free for the operator's own requests (a Stop must never wait behind a
// throttled download). A reload of the listing aborts what is left; an entry whose player takes the
// file before it is fetched is skipped or its fetch aborted, and the player streams it in ranges.
const prefetch = { queue: [], current: null, generation: 0 };

const $ = (id) => document.getElementById(id);

export function downloadUrl(channelId, filename) {
    return `/api/download/?channel=${encodeURIComponent(channelId)}&file=${encodeURIComponent(filename)}`;
}

export function isVideoEntry(rec) {
    return rec.file_type === 'video' || /\.(mp4|mkv|avi|mov)$/i.test(String(rec.filename || ''));
}

function videoSourceType(name) {
    const n = String(name).toLowerCase();
    if (n.endsWith('.mkv')) return 'video/x-matroska';
    if (n.endsWith('.avi')) return 'video/x-msvideo';
    if (n.endsWith('.mov')) return 'video/quicktime';
    return 'video/mp4';
}

function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = String(text);
    return e;
}

function keyOf(rec) {
    return `${rec.channel_id}|${rec.filename}`;
}

function showListMessage(text) {
    const list = $('recordingsList');
    if (!list) return;
    list.replaceChildren(el('div', 'no-recordings', text));
}

function updateSelectionUI() {
    const count = $('selectedCount');
    if (count) count.textContent = `Выбрано: ${selected.size}`;
    const del = $('deleteSelectedBtn');
    if (del) del.style.display = selected.size ? '' : 'none';
}

function cancelPrefetch() {
    prefetch.generation += 1;
    prefetch.queue = [];
    if (prefetch.current) prefetch.current.controller.abort();
    prefetch.current = null;
}

// The entry's player takes the file now: no prefetch of it any more.
function takeFromPrefetch(key) {
    prefetch.queue = prefetch.queue.filter((rec) => keyOf(rec) !== key);
    if (prefetch.current && prefetch.current.key === key) prefetch.current.controller.abort();
}

async function runPrefetch(generation) {
    while (generation === prefetch.generation && prefetch.queue.length) {
        const rec = prefetch.queue.shift();
        const key = keyOf(rec);
        const controller = new AbortController();
        prefetch.current = { key, controller };
        try {
            const resp = await fetch(downloadUrl(rec.channel_id, rec.filename),
                { credentials: 'same-origin', signal: controller.signal });
            if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
            const blob = await resp.blob();
            if (!controller.signal.aborted) prefetched.set(key, URL.createObjectURL(blob));
        } catch (err) {
            if (!controller.signal.aborted) console.error('Не удалось загрузить запись заранее:', rec.filename, err);
        }
        if (prefetch.current && prefetch.current.controller === controller) prefetch.current = null;
    }
}

function startPrefetch(entries) {
    cancelPrefetch();
    prefetch.queue = entries.slice();
    runPrefetch(prefetch.generation);
}

function releasePlayers() {
    cancelPrefetch();
    players.forEach((p) => {
        try { p.media.pause(); } catch (err) { /* already gone */ }
    });
    players.length = 0;
    prefetched.forEach((url) => URL.revokeObjectURL(url));
    prefetched.clear();
}

function closeOtherPlayers(except) {
    players.forEach((p) => {
        if (p.media === except) return;
        p.media.pause();
        p.container.style.display = 'none';
    });
}

function pauseOthers(except) {
    players.forEach((p) => {
        if (p.media !== except) p.media.pause();
    });
}

function buildAudioPlayer(rec, key) {
    const box = el('div', 'audio-player');
    box.style.display = 'none';
    const audio = document.createElement('audio');
    audio.preload = 'none';
    const playBtn = el('button', 'btn btn-small', '▶');
    const stopBtn = el('button', 'btn btn-small', '⏹');
    const current = el('span', 'time-current', '0:00');
    const total = el('span', 'time-total', '0:00');
    const seek = document.createElement('input');
    seek.type = 'range';
    seek.min = '0';
    seek.max = '0';
    seek.value = '0';
    seek.className = 'seek-slider';

    audio.addEventListener('loadedmetadata', () => {
        seek.max = String(Math.floor(audio.duration) || 0);
        total.textContent = formatTime(audio.duration);
    });
    audio.addEventListener('timeupdate', () => {
        seek.value = String(Math.floor(audio.currentTime));
        current.textContent = formatTime(audio.currentTime);
    });
    audio.addEventListener('ended', () => {
        playBtn.textContent = '▶';
        seek.value = '0';
        current.textContent = '0:00';
    });
    audio.addEventListener('error', () => {
        if (audio.getAttribute('src')) showNotification('Ошибка загрузки аудиофайла', 'error');
    });
    seek.addEventListener('input', () => {
        audio.currentTime = Number(seek.value);
    });
    playBtn.addEventListener('click', () => {
        if (!audio.getAttribute('src')) {
            if (!prefetched.has(key)) takeFromPrefetch(key);
            audio.src = prefetched.get(key) || downloadUrl(rec.channel_id, rec.filename);
        }
        if (audio.paused) {
            pauseOthers(audio);
            audio.play().then(() => { playBtn.textContent = '⏸'; })
                .catch(() => showNotification('Ошибка воспроизведения', 'error'));
        } else {
            audio.pause();
            playBtn.textContent = '▶';
        }
    });
    stopBtn.addEventListener('click', () => {
        audio.pause();
        audio.currentTime = 0;
        playBtn.textContent = '▶';
    });
    box.append(audio, playBtn, stopBtn, current, seek, total);
    players.push({ media: audio, container: box, key });
    return { box, media: audio };
}

function buildVideoPlayer(rec) {
    const box = el('div', 'video-player');
    box.style.display = 'none';
    const video = document.createElement('video');
    video.controls = true;
    video.preload = 'none';
    video.style.maxWidth = '100%';
    // A decoding failure is reported on the element itself; a failed load of the address, which sits on
    // a <source> child, only on that child (see the source's own listener where it is added).
    video.addEventListener('error', () => {
        if (video.querySelector('source') || video.getAttribute('src')) showNotification('Ошибка загрузки видео', 'error');
    });
    box.appendChild(video);
    players.push({ media: video, container: box });
    return { box, media: video };
}

export async function downloadRecording(channelId, filename) {
    try {
        const resp = await fetch(downloadUrl(channelId, filename), { credentials: 'same-origin' });
        if (resp.status === 401) {
            window.location.href = '/login';
            return;
        }
        if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
        const blob = await resp.blob();
        const url = URL.createObjectURL(blob);
        const a = document.createElement('a');
        a.href = url;
        a.download = filename;
        document.body.appendChild(a);
        a.click();
        setTimeout(() => {
            a.remove();
            URL.revokeObjectURL(url);
        }, 100);
        showNotification(`Скачивание файла "${filename}" начато`, 'success');
    } catch (err) {
        console.error('Ошибка скачивания:', err);
        showNotification('Ошибка при скачивании файла', 'error');
    }
}

function renderEntry(rec) {
    const key = keyOf(rec);
    const video = isVideoEntry(rec);
    const item = el('div', 'recording-item');
    item.dataset.key = key;

    const head = el('div', 'recording-header');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'recording-checkbox';
    box.dataset.key = key;
    box.addEventListener('change', () => {
        if (box.checked) selected.add(key);
        else selected.delete(key);
        updateSelectionUI();
    });
    head.appendChild(box);
    head.appendChild(el('span', 'recording-name', `${video ? '🎬' : '🎙️'} ${rec.filename}`));
    head.appendChild(el('span', 'badge channel-badge', rec.channel_id || 'Неизвестно'));
    const smb = el('span', 'badge smb-badge', rec.smb_sent ? '✅' : '⏳');
    smb.title = rec.smb_sent ? 'Отправлено на SMB' : 'Ожидает отправки на SMB';
    head.appendChild(smb);
    item.appendChild(head);

    const meta = el('div', 'recording-meta');
    const when = rec.created_at ? new Date(rec.created_at).toLocaleString('ru-RU') : '';
    meta.appendChild(el('span', '', `📅 ${when}`));
    meta.appendChild(el('span', '', `💾 ${formatBytes(rec.size)}`));
    meta.appendChild(el('span', '', `⏱️ ${formatDuration(rec.duration_seconds)}`));
    item.appendChild(meta);

    const player = video ? buildVideoPlayer(rec) : buildAudioPlayer(rec, key);
    item.appendChild(player.box);

    const actions = el('div', 'recording-actions');
    const open = el('button', 'btn btn-primary btn-small', video ? '▶ Просмотреть' : '▶ Прослушать');
    open.addEventListener('click', () => {
        const shown = player.box.style.display !== 'none';
        closeOtherPlayers(player.media);
        if (shown) {
            player.media.pause();
            player.box.style.display = 'none';
            return;
        }
        player.box.style.display = '';
        if (video) {
            if (!player.media.querySelector('source')) {
                const src = document.createElement('source');
                src.src = downloadUrl(rec.channel_id, rec.filename);
                src.type = videoSourceType(rec.filename);
                src.addEventListener('error', () => showNotification('Ошибка загрузки видео', 'error'));
                player.media.appendChild(src);
                player.media.load();
            }
            player.media.play().catch(() => { /* the browser may want a click on the player */ });
        } else if (!player.media.getAttribute('src') && prefetched.has(key)) {
            player.media.src = prefetched.get(key);
        }
    });
    const dl = el('button', 'btn btn-secondary btn-small', '💾 Скачать');
    dl.addEventListener('click', () => downloadRecording(rec.channel_id, rec.filename));
    actions.append(open, dl);
    item.appendChild(actions);
    return item;
}

export async function loadRecordings() {
    const list = $('recordingsList');
    cancelPrefetch();  // the files of the listing shown so far are no longer wanted
    let data;
    try {
        const resp = await fetchWithAuth('/api/recordings');
        if (!resp || !resp.ok) {
            showListMessage('Ошибка загрузки записей');
            return;
        }
        const type = resp.headers.get('Content-Type') || '';
        if (!type.includes('application/json')) {
            showListMessage('Ошибка: сервер вернул не JSON');
            return;
        }
        data = await resp.json();
    } catch (err) {
        showListMessage('Ошибка загрузки записей');
        return;
    }
    if (!Array.isArray(data)) {
        showListMessage('Ошибка: неверный формат данных');
        return;
    }
    const filter = $('filterChannelSelect');
    const channel = filter && filter.value ? filter.value : 'all';
    const shown = channel === 'all' ? data : data.filter((r) => r.channel_id === channel);
    selected.clear();
    releasePlayers();
    const all = $('selectAllCheckbox');
    if (all) all.checked = false;
    updateSelectionUI();
    if (!list) return;
    if (!shown.length) {
        showListMessage('Нет записей');
        return;
    }
    list.replaceChildren(...shown.map(renderEntry));
    startPrefetch(shown.filter((r) => !isVideoEntry(r)));
}

export async function deleteSelectedRecordings() {
    if (!selected.size) {
        showNotification('Нет выбранных записей', 'warning');
        return;
    }
    if (!window.confirm(`Вы действительно хотите удалить ${selected.size} запись(ей)?`)) return;
    showNotification('Удаление записей...', 'info');
    const files = Array.from(selected).map((key) => {
        const i = key.indexOf('|');
        return { channel_id: key.slice(0, i), filename: key.slice(i + 1) };
    });
    try {
        const resp = await fetchWithAuth('/api/delete-recordings', { method: 'POST', body: JSON.stringify({ files }) });
        if (!resp || (resp.status !== 200 && resp.status !== 207)) throw new Error('delete failed');
        const result = await resp.json();
        showNotification(`Удалено ${result.deleted_count} из ${result.total} записей`, 'success');
        if (Array.isArray(result.errors) && result.errors.length) {
            showNotification('Ошибки: ' + result.errors.join(', '), 'warning');
        }
    } catch (err) {
        showNotification('Ошибка при удалении записей', 'error');
        return;
    }
    selected.clear();
    releasePlayers();
    await loadRecordings();
}
