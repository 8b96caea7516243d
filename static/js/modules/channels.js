// Channel state and channel settings: the channel list and its three selects, the channel cards, the
// status block with start and stop, the settings form (with the schedule), creating and deleting
// channels. Every value from the appliance is inserted as text, never as markup.

import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';
import { connectWebSocket, disconnectWebSocket } from './websocket.js';
import { loadDevices, getDevices, setSelectedDevice } from './devices.js';
import { loadRecordings } from './recordings.js';

const CONFIG_CACHE_MS = 5000;

const TYPES = {
    audio: { icon: '🎙️', name: 'Только аудио', short: 'аудио' },
    video: { icon: '📹', name: 'Только видео', short: 'видео' },
    both: { icon: '🎬', name: 'Аудио + Видео', short: 'аудио+видео' },
};

const FORMAT_RATES = { economy: 8000, low: 16000, medium: 22050, high: 48000 };
const FORMAT_NAMES = {
    economy: 'Экономное (8 кГц, 8 бит) - ~28.8 МБ/час',
    low: 'Низкое (16 кГц, 16 бит) - ~57.6 МБ/час',
    medium: 'Среднее (22 кГц, 16 бит) - ~79.2 МБ/час',
    high: 'Высокое (48 кГц, 16 бит) - ~172.8 МБ/час',
};

let channels = [];
let currentChannelId = null;
const configCache = {};
let updatingSelects = false;

const $ = (id) => document.getElementById(id);

export function typeIcon(type) {
    return (TYPES[type] || TYPES.audio).icon;
}

function typeName(type) {
    return TYPES[type] ? TYPES[type].name : 'Аудио';
}

export function sampleRateForFormat(format) {
    return FORMAT_RATES[format] || 16000;
}

export function channelNumber(id) {
    const m = /channel(\d+)/.exec(String(id || ''));
    return m ? parseInt(m[1], 10) : 0;
}

export function sortChannels(list) {
    return list.slice().sort((a, b) => channelNumber(a.id) - channelNumber(b.id));
}

// The smallest number from 1 up that no id carries after "channel".
export function nextChannelNumber(list) {
    const used = new Set();
    list.forEach((c) => {
        const m = /channel(\d+)/.exec(String(c.id || ''));
        if (m) used.add(parseInt(m[1], 10));
    });
    let n = 1;
    while (used.has(n)) n++;
    return n;
}

export function getCurrentChannelId() {
    return currentChannelId;
}
export { getCurrentChannelId as getCurrentChannel };

export function getChannelsList() {
    return channels;
}

export async function getChannels() {
    try {
        const resp = await fetchWithAuth('/api/channels');
        if (!resp || !resp.ok) return [];
        const data = await resp.json();
        return Array.isArray(data) ? sortChannels(data) : [];
    } catch (err) {
        console.error('Ошибка загрузки каналов:', err);
        return [];
    }
}

function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = String(text);
    return e;
}

// Updates the options of a select in place: new channels added, texts refreshed, vanished ones
// dropped, the chosen value kept. `fixed` values (such as "all") are left alone.
function updateSelect(select, textFor, fixed = []) {
    if (!select) return;
    const chosen = select.value;
    const wanted = new Map(channels.map((c) => [String(c.id), c]));
    Array.from(select.options).forEach((opt) => {
        if (fixed.includes(opt.value)) return;
        if (!wanted.has(opt.value)) opt.remove();
    });
    channels.forEach((c, i) => {
        const id = String(c.id);
        let opt = Array.from(select.options).find((o) => o.value === id);
        if (!opt) {
            opt = document.createElement('option');
            opt.value = id;
            const before = select.options[i + fixed.length] || null;
            select.insertBefore(opt, before);
        }
        const text = textFor(c);
        if (opt.textContent !== text) opt.textContent = text;
    });
    if (chosen && Array.from(select.options).some((o) => o.value === chosen)) select.value = chosen;
}

function displayName(c) {
    return c.name || c.id;
}

function updateSelects() {
    updateSelect($('channelSelect'), (c) => `${typeIcon(c.channel_type)} ${displayName(c)}${c.is_recording ? ' 🔴' : ''}`);
    updateSelect($('activeChannelSelect'), (c) =>
        `${c.is_recording ? '🔴' : '⚫'} ${typeIcon(c.channel_type)} ${displayName(c)} (${c.device || 'нет устройства'})`);
    const filter = $('filterChannelSelect');
    if (filter) {
        let all = Array.from(filter.options).find((o) => o.value === 'all');
        if (!all) {
            all = document.createElement('option');
            all.value = 'all';
            filter.insertBefore(all, filter.firstChild);
        }
        all.textContent = 'Все каналы';
        updateSelect(filter, (c) => `${typeIcon(c.channel_type)} ${displayName(c)}`, ['all']);
    }
}

function setSelectsTo(id) {
    ['channelSelect', 'activeChannelSelect'].forEach((sid) => {
        const s = $(sid);
        if (s && Array.from(s.options).some((o) => o.value === id)) s.value = id;
    });
}

function infoLine(parent, label, value) {
    const line = el('div', 'channel-card-line');
    line.appendChild(el('span', 'label', label));
    line.appendChild(document.createTextNode(String(value)));
    parent.appendChild(line);
}

function renderChannelCards() {
    const list = $('channelsList');
    if (!list) return;
    list.replaceChildren();
    if (!channels.length) {
        list.appendChild(el('div', 'no-channels', 'Нет каналов. Нажмите "+ Добавить новый канал"'));
        return;
    }
    channels.forEach((c) => {
        const card = el('div', 'channel-card' + (c.id === currentChannelId ? ' active' : ''));
        card.dataset.channelId = String(c.id);
        const head = el('div', 'channel-card-header');
        head.appendChild(el('span', 'channel-card-name', `${typeIcon(c.channel_type)} ${displayName(c)}`));
        head.appendChild(el('span', 'channel-card-state ' + (c.is_recording ? 'recording' : 'stopped'),
            c.is_recording ? '🔴 Запись' : '⚫ Стоп'));
        card.appendChild(head);
        infoLine(card, 'Тип: ', typeName(c.channel_type));
        infoLine(card, 'Устройство: ', c.device || 'не выбрано');
        if (c.channel_type !== 'video') {
            infoLine(card, '', `${c.sample_rate || 16000} Гц, ${c.channels === 2 ? 'Стерео' : 'Моно'}, ${c.duration || 60} сек`);
        }
        if (c.channel_type !== 'audio') {
            infoLine(card, 'Видео: ', `${c.video_device || 'не выбрано'} ${c.video_resolution || '1280x720'}`);
        }
        infoLine(card, 'SMB папка: ', c.smb_folder || 'не задана');
        infoLine(card, 'Планировщик: ', c.schedule_enabled ? '✅ Включен' : '❌ Выключен');
        card.addEventListener('click', () => selectChannel(String(c.id)));
        list.appendChild(card);
    });
}

export async function loadChannels(skipReload = false) {
    if (updatingSelects) return;
    let list;
    try {
        const resp = await fetchWithAuth('/api/channels');
        if (!resp || !resp.ok) return;
        list = await resp.json();
    } catch (err) {
        console.error('Ошибка загрузки каналов:', err);
        return;
    }
    if (updatingSelects) return;
    updatingSelects = true;
    try {
        channels = sortChannels(Array.isArray(list) ? list : []);
        updateSelects();
        if (!currentChannelId && channels.length) currentChannelId = String(channels[0].id);
        if (currentChannelId) setSelectsTo(currentChannelId);
    } finally {
        updatingSelects = false;
    }
    renderChannelCards();
    if (!skipReload && currentChannelId) {
        const cached = configCache[currentChannelId];
        if (!cached || Date.now() - cached.time >= CONFIG_CACHE_MS) {
            const cfg = await loadChannelConfig(currentChannelId);
            if (cfg) {
                fillForm(cfg, null);
                showChannelInfo(cfg);
            }
        }
        await loadStatus();
        connectWebSocket(currentChannelId);
    }
}

// The channel's configuration, reused for 5 s.
export async function loadChannelConfig(id = currentChannelId, force = false) {
    if (!id) return null;
    const cached = configCache[id];
    if (!force && cached && Date.now() - cached.time < CONFIG_CACHE_MS) return cached.config;
    try {
        const resp = await fetchWithAuth(`/api/config?channel=${encodeURIComponent(id)}`);
        if (!resp || !resp.ok) return cached ? cached.config : null;
        const config = await resp.json();
        configCache[id] = { config, time: Date.now() };
        return config;
    } catch (err) {
        console.error('Ошибка загрузки конфигурации:', err);
        return cached ? cached.config : null;
    }
}

async function loadSchedule(id) {
    try {
        const resp = await fetchWithAuth(`/api/channel-schedule?channel=${encodeURIComponent(id)}`);
        if (!resp || !resp.ok) return null;
        return await resp.json();
    } catch (err) {
        return null;
    }
}

function channelTypeOf(id) {
    const cached = configCache[id];
    if (cached && cached.config && cached.config.channel_type) return cached.config.channel_type;
    const c = channels.find((x) => x.id === id);
    return (c && c.channel_type) || 'audio';
}

export async function selectChannel(id, force = false) {
    if (!id) return;
    if (id === currentChannelId && !force) return;
    disconnectWebSocket();
    currentChannelId = id;
    setSelectsTo(id);
    renderChannelCards();

    const [config, , schedule] = await Promise.all([
        loadChannelConfig(id),
        loadDevices(false, true),
        loadSchedule(id),
    ]);
    if (currentChannelId !== id) return;
    await loadStatus();
    if (config) {
        for (let i = 0; i < 20 && !getDevices(); i++) {
            await new Promise((resolve) => setTimeout(resolve, 500));
        }
        fillForm(config, schedule);
        showChannelInfo(config);
    }
    connectWebSocket(id);
}

function setValue(id, value) {
    const e = $(id);
    if (!e) return;
    if (e.type === 'checkbox') e.checked = !!value;
    else e.value = value === undefined || value === null ? '' : String(value);
}

function showTypeBlocks(type) {
    const audio = $('audioSettings');
    const video = $('videoSettings');
    if (audio) audio.style.display = type === 'audio' || type === 'both' ? '' : 'none';
    if (video) video.style.display = type === 'video' || type === 'both' ? '' : 'none';
}

function fillForm(config, schedule) {
    setValue('channelName', config.channel_name);
    if (config.device) setSelectedDevice(config.device);
    else setValue('device', '');
    setValue('duration', config.duration || 60);
    setValue('format', config.format || 'low');
    setValue('channels', config.channels || 2);
    setValue('autoRestart', config.auto_restart);
    setValue('smbFolder', config.smb_folder);
    const type = config.channel_type || 'audio';
    setValue('channelType', type);
    showTypeBlocks(type);
    setValue('videoDevice', config.video_device);
    setValue('videoResolution', config.video_resolution || '1280x720');
    setValue('videoFramerate', config.video_framerate || 30);
    setValue('videoBitrate', config.video_bitrate || 2000);
    const br = $('videoBitrateValue');
    if (br) br.textContent = String(config.video_bitrate || 2000);
    setValue('videoCodec', config.video_codec || 'libx264');
    setValue('videoAudioOffset', config.video_audio_offset || 0);
    const off = $('videoAudioOffsetValue');
    if (off) off.textContent = String(config.video_audio_offset || 0);

    const sch = schedule || {
        enabled: config.schedule_enabled, start_date: config.start_date, start_time: config.start_time,
        end_date: config.end_date, end_time: config.end_time, repeat_daily: config.repeat_daily,
    };
    setValue('scheduleEnabled', sch.enabled);
    setValue('startDate', sch.start_date);
    setValue('startTime', sch.start_time);
    setValue('endDate', sch.end_date);
    setValue('endTime', sch.end_time);
    setValue('repeatDaily', sch.repeat_daily);
    const settings = $('scheduleSettings');
    if (settings) settings.style.display = sch.enabled ? '' : 'none';
    showScheduleSummary(sch);
    const del = $('deleteChannelBtn');
    if (del) del.style.display = '';
}

// The schedule switch: shows or hides the schedule fields and the summary of what the form holds.
export function toggleSchedule(enabled) {
    const settings = $('scheduleSettings');
    if (settings) settings.style.display = enabled ? '' : 'none';
    showScheduleSummary({
        enabled, start_date: fieldValue('startDate'), start_time: fieldValue('startTime'),
        end_date: fieldValue('endDate'), end_time: fieldValue('endTime'), repeat_daily: !!fieldValue('repeatDaily', false),
    });
}

function showScheduleSummary(sch) {
    const box = $('scheduleSummary');
    if (!box) return;
    box.replaceChildren();
    if (!sch || !sch.enabled || !sch.start_time) {
        box.style.display = 'none';
        return;
    }
    let text = `Включение: ${sch.start_time || 'не указано'}, Выключение: ${sch.end_time || 'не указано'}`;
    if (sch.start_date) text += `, Дата начала: ${sch.start_date}`;
    if (sch.end_date) text += `, Дата окончания: ${sch.end_date}`;
    if (sch.repeat_daily) text += ', Повторять ежедневно';
    box.appendChild(el('strong', '', '📅 Текущее расписание:'));
    box.appendChild(el('div', '', text));
    box.style.display = '';
}

function showChannelInfo(config) {
    const box = $('channelInfo');
    const type = config.channel_type || 'audio';
    if (box) {
        box.replaceChildren();
        const row = (label, value) => {
            const r = el('div', 'info-row');
            r.appendChild(el('span', 'info-label', label));
            r.appendChild(el('span', 'info-value', value));
            box.appendChild(r);
        };
        row('Канал:', config.channel_name || config.channel_id);
        row('Тип:', `${typeIcon(type)} ${typeName(type)}`);
        if (type === 'audio' || type === 'both') {
            row('Аудио устройство:', config.device || 'Не выбрано');
            row('Частота:', `${config.sample_rate} Гц`);
            row('Каналы:', config.channels === 2 ? 'Стерео (2 канала)' : 'Моно (1 канал)');
            row('Формат:', FORMAT_NAMES[config.format] || config.format || '');
            row('Длина файла:', `${config.duration} сек`);
        }
        if (type === 'video' || type === 'both') {
            row('Видео устройство:', config.video_device || '');
            row('Разрешение:', config.video_resolution || '');
            row('Частота кадров:', `${config.video_framerate} fps`);
            row('Битрейт:', `${config.video_bitrate} kbps`);
            row('Кодек:', config.video_codec || '');
            row('Смещение аудио:', `${config.video_audio_offset || 0} мс`);
        }
        row('Автоперезапуск:', config.auto_restart ? '✅ Включён' : '❌ Выключен');
        row('SMB папка:', config.smb_folder || 'не задана');
    }
    const liveAudio = $('liveAudioCard');
    const liveVideo = $('liveVideoCard');
    if (liveAudio) liveAudio.style.display = type === 'audio' || type === 'both' ? '' : 'none';
    if (liveVideo) liveVideo.style.display = type === 'video' || type === 'both' ? '' : 'none';
}

function showRecordingState(recording, currentFile) {
    const text = $('statusText');
    if (text) {
        text.textContent = recording ? '🔴 Идёт запись' : '⚫ Остановлена';
        text.className = recording ? 'status recording' : 'status stopped';
    }
    const start = $('startBtn');
    const stop = $('stopBtn');
    if (start) start.disabled = !!recording;
    if (stop) stop.disabled = !recording;
    const file = $('currentFile');
    if (file) file.textContent = recording ? (currentFile || '-') : '-';
}

export async function loadStatus() {
    if (!currentChannelId) return;
    try {
        const resp = await fetchWithAuth(`/api/status?channel=${encodeURIComponent(currentChannelId)}`);
        if (!resp || !resp.ok) return;
        const status = await resp.json();
        showRecordingState(status.is_recording, status.current_file);
    } catch (err) {
        console.error('Ошибка загрузки статуса:', err);
    }
}

async function replyText(resp) {
    if (!resp) return 'неизвестная ошибка';
    try {
        const t = await resp.text();
        return t || 'неизвестная ошибка';
    } catch (err) {
        return 'неизвестная ошибка';
    }
}

export async function startRecording() {
    if (!currentChannelId) {
        showNotification('Сначала выберите канал', 'error');
        return;
    }
    const type = channelTypeOf(currentChannelId);
    showNotification(type === 'video' ? 'Запуск видео записи...'
        : type === 'both' ? 'Запуск синхронной аудио+видео записи...' : 'Запуск аудио записи...', 'info');
    const resp = await fetchWithAuth(`/api/start?channel=${encodeURIComponent(currentChannelId)}`, { method: 'POST' });
    if (resp && resp.ok) {
        showNotification('Запись начата', 'success');
        await loadStatus();
        loadRecordings();
        loadChannels(true);
    } else {
        showNotification('Ошибка: ' + (await replyText(resp)), 'error');
    }
}

export async function stopRecording() {
    if (!currentChannelId) {
        showNotification('Сначала выберите канал', 'error');
        return;
    }
    const resp = await fetchWithAuth(`/api/stop?channel=${encodeURIComponent(currentChannelId)}`, { method: 'POST' });
    if (resp && resp.ok) {
        showNotification('Запись остановлена', 'success');
        await loadStatus();
        loadRecordings();
        loadChannels(true);
    } else {
        showNotification('Ошибка: ' + (await replyText(resp)), 'error');
    }
}

function fieldValue(id, fallback = '') {
    const e = $(id);
    if (!e) return fallback;
    if (e.type === 'checkbox') return e.checked;
    return e.value;
}

export async function saveChannelConfig() {
    const select = $('channelSelect');
    const id = select ? select.value : '';
    if (!id) {
        showNotification('Выберите канал', 'error');
        return;
    }
    let duration = parseInt(fieldValue('duration', '60'), 10);
    if (isNaN(duration)) duration = 60;
    duration = Math.min(3600, Math.max(5, duration));
    const durationField = $('duration');
    if (durationField) durationField.value = String(duration);
    const format = fieldValue('format', 'low') || 'low';
    const type = fieldValue('channelType', 'audio') || 'audio';
    const device = fieldValue('device', '');
    const videoDevice = fieldValue('videoDevice', '');
    if ((type === 'video' || type === 'both') && !videoDevice) {
        showNotification('Для видео записи укажите видео устройство', 'error');
        return;
    }
    if ((type === 'audio' || type === 'both') && !device) {
        showNotification('Для аудио записи выберите аудио устройство', 'error');
        return;
    }
    const body = {
        channel_id: id,
        channel_name: fieldValue('channelName', ''),
        channel_type: type,
        device,
        duration,
        sample_rate: sampleRateForFormat(format),
        channels: parseInt(fieldValue('channels', '2'), 10) || 2,
        format,
        auto_restart: !!fieldValue('autoRestart', false),
        smb_folder: fieldValue('smbFolder', ''),
        video_device: videoDevice,
        video_resolution: fieldValue('videoResolution', '1280x720'),
        video_framerate: parseInt(fieldValue('videoFramerate', '30'), 10) || 30,
        video_bitrate: parseInt(fieldValue('videoBitrate', '2000'), 10) || 2000,
        video_codec: fieldValue('videoCodec', 'libx264'),
        video_audio_offset: parseInt(fieldValue('videoAudioOffset', '0'), 10) || 0,
    };
    const resp = await fetchWithAuth('/api/channels', { method: 'POST', body: JSON.stringify(body) });
    if (!resp || !resp.ok) {
        showNotification('Ошибка сохранения: ' + (await replyText(resp)), 'error');
        return;
    }
    const schedule = {
        channel_id: id,
        enabled: !!fieldValue('scheduleEnabled', false),
        start_date: fieldValue('startDate', ''),
        start_time: fieldValue('startTime', ''),
        end_date: fieldValue('endDate', ''),
        end_time: fieldValue('endTime', ''),
        repeat_daily: !!fieldValue('repeatDaily', false),
    };
    let scheduleOK = false;
    try {
        const sresp = await fetchWithAuth('/api/channel-schedule', { method: 'POST', body: JSON.stringify(schedule) });
        scheduleOK = !!(sresp && sresp.ok);
    } catch (err) {
        scheduleOK = false;
    }
    if (scheduleOK) {
        showNotification(`Настройки ${(TYPES[type] || TYPES.audio).short} канала и расписание сохранены`, 'success');
    } else {
        showNotification('Настройки сохранены, но ошибка при сохранении расписания', 'warning');
    }
    const config = Object.assign({}, body, {
        channel_name: body.channel_name || id,
        schedule_enabled: schedule.enabled, start_date: schedule.start_date, start_time: schedule.start_time,
        end_date: schedule.end_date, end_time: schedule.end_time, repeat_daily: schedule.repeat_daily,
    });
    configCache[id] = { config, time: Date.now() };
    showScheduleSummary(schedule);
    if (id === currentChannelId) showChannelInfo(config);
    await loadChannels(true);
}

export async function addChannel() {
    const n = nextChannelNumber(channels);
    const id = `channel${n}`;
    const name = window.prompt('Введите название канала:', `Канал ${n}`);
    if (!name) return;
    // A cancelled type question is the default answer: only the name question stops the creation.
    const choice = window.prompt('Выберите тип канала:\n1 - Только аудио\n2 - Только видео\n3 - Аудио + Видео', '1');
    const type = choice === '2' ? 'video' : choice === '3' ? 'both' : 'audio';
    showNotification('Создание канала...', 'info');
    const body = {
        channel_id: id, channel_name: name, channel_type: type, device: 'default', duration: 60,
        sample_rate: 16000, channels: 2, format: 'low', auto_restart: false, smb_folder: id,
        video_device: '/dev/video0', video_resolution: '1280x720', video_framerate: 30, video_bitrate: 2000,
        video_codec: 'libx264', video_audio_offset: 0,
    };
    const resp = await fetchWithAuth('/api/channels', { method: 'POST', body: JSON.stringify(body) });
    if (resp && resp.ok) {
        try { localStorage.setItem('channelType_' + id, type); } catch (err) { /* storage unavailable */ }
        showNotification(`Канал "${name}" (${TYPES[type].name}) успешно создан`, 'success');
        await loadChannels(true);
        setTimeout(() => selectChannel(id), 500);
    } else {
        showNotification('Ошибка создания канала: ' + (await replyText(resp)), 'error');
    }
}

export async function deleteChannel() {
    const select = $('channelSelect');
    const id = select ? select.value : '';
    if (!id) {
        showNotification('Выберите канал', 'error');
        return;
    }
    if (!window.confirm(`Удалить канал "${id}"?`)) return;
    const resp = await fetchWithAuth(`/api/channels/${encodeURIComponent(id)}`, { method: 'DELETE' });
    if (resp && resp.ok) {
        showNotification('Канал удалён', 'success');
        delete configCache[id];
        currentChannelId = null;
        await loadChannels(true);
        disconnectWebSocket();
    } else {
        showNotification('Ошибка удаления', 'error');
    }
}

// The type select shows the audio and video blocks and remembers the type per channel.
export function initChannelTypeHandler() {
    const select = $('channelType');
    if (!select || select.dataset.typeHandler) return;
    select.dataset.typeHandler = '1';
    select.addEventListener('change', () => {
        showTypeBlocks(select.value);
        const id = $('channelSelect') ? $('channelSelect').value : currentChannelId;
        if (id) {
            try { localStorage.setItem('channelType_' + id, select.value); } catch (err) { /* ignore */ }
        }
    });
}
