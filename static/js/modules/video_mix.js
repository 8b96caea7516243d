// Start, stop and status of a video mix of the current channel. The page carries no mix controls, so
// nothing here runs unless a panel with these element ids is added; the entry script still binds them.

import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';
import { getCurrentChannelId } from './channels.js';

const POLL_MS = 3000;
let pollTimer = null;
let lastActive = null;

const $ = (id) => document.getElementById(id);

// A non-zero whole number from a field, else the default.
function numberOr(id, fallback) {
    const el = $(id);
    const n = el ? parseInt(el.value, 10) : NaN;
    return Number.isFinite(n) && n !== 0 ? n : fallback;
}

function showState(active) {
    lastActive = active;
    const start = $('startVideoMixBtn');
    const stop = $('stopVideoMixBtn');
    const status = $('videoMixStatus');
    if (start) start.disabled = active;
    if (stop) stop.disabled = !active;
    if (status) status.textContent = active ? '🔴 Идёт запись' : '⏹ Не активна';
}

function stopPolling() {
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = null;
}

export async function pollVideoMixStatus() {
    const id = getCurrentChannelId();
    if (!id) return;
    try {
        const resp = await fetchWithAuth(`/api/video/mix/status?channel=${encodeURIComponent(id)}`);
        if (!resp || !resp.ok) return;
        const status = await resp.json();
        if (status.active !== lastActive) showState(Boolean(status.active));
        const file = $('videoMixCurrentFile');
        if (file && status.output_file) file.textContent = status.output_file;
    } catch (err) {
        // A failed poll changes nothing; the next one tries again.
    }
}

export async function startVideoMix() {
    const id = getCurrentChannelId();
    if (!id) {
        showNotification('Выберите канал', 'error');
        return;
    }
    const deviceField = $('videoMixDevice');
    const device = deviceField ? deviceField.value.trim() : '';
    if (!device) {
        showNotification('Укажите видео устройство', 'error');
        return;
    }
    const resField = $('videoMixResolution');
    const [w, h] = ((resField && resField.value) || '1280x720').split('x');
    const body = {
        channel_id: id,
        video_device: device,
        width: parseInt(w, 10) || 0,
        height: parseInt(h, 10) || 0,
        framerate: numberOr('videoMixFramerate', 30),
        bitrate: numberOr('videoMixBitrate', 2000),
        audio_offset: numberOr('videoMixAudioOffset', 0),
        auto_restart: false,
    };
    showNotification('Запуск синхронной записи...', 'info');
    const resp = await fetchWithAuth('/api/video/mix/start', { method: 'POST', body: JSON.stringify(body) });
    if (resp && resp.ok) {
        showNotification('Синхронная запись запущена', 'success');
        showState(true);
        stopPolling();
        pollTimer = setInterval(pollVideoMixStatus, POLL_MS);
    } else {
        showNotification('Ошибка запуска', 'error');
    }
}

export async function stopVideoMix() {
    const id = getCurrentChannelId();
    if (!id) {
        showNotification('Выберите канал', 'error');
        return;
    }
    const resp = await fetchWithAuth('/api/video/mix/stop', { method: 'POST', body: JSON.stringify({ channel_id: id }) });
    if (resp && resp.ok) {
        showNotification('Синхронная запись остановлена', 'success');
        stopPolling();
        showState(false);
    } else {
        showNotification('Ошибка остановки', 'error');
    }
}

// The two sliders show their values beside them.
export function initVideoMixSliders() {
    for (const [slider, label] of [['videoMixBitrate', 'videoMixBitrateValue'],
        ['videoMixAudioOffset', 'videoMixAudioOffsetValue']]) {
        const s = $(slider);
        const l = $(label);
        if (!s || !l || s.dataset.bound) continue;
        s.dataset.bound = 'true';
        const show = () => { l.textContent = s.value; };
        s.addEventListener('input', show);
        show();
    }
}

// Binds the mix buttons and sliders that exist, each once; safe to run any number of times.
export function initVideoMixHandlers() {
    for (const [id, action] of [['startVideoMixBtn', startVideoMix], ['stopVideoMixBtn', stopVideoMix]]) {
        const b = $(id);
        if (!b || b.dataset.bound) continue;
        b.dataset.bound = 'true';
        b.addEventListener('click', action);
    }
    initVideoMixSliders();
}
