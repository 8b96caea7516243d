// The audio device list of the settings form: loaded from the server (cached for 30 s) and shown in
// the audio device select, working devices first. Every value from the appliance is set as text.

import { fetchWithAuth } from './api.js';

const CACHE_MS = 30000;
const DEVICE_SELECT_ID = 'device';

let devicesList = null;
let devicesLoadTime = 0;

export function getDevices() {
    return devicesList;
}

function byName(a, b) {
    const x = String(a.name || '');
    const y = String(b.name || '');
    return x < y ? -1 : x > y ? 1 : 0;
}

function optionFor(device) {
    const opt = document.createElement('option');
    opt.value = String(device.name || '');
    let text = `${device.name || ''} - ${device.description || ''}`;
    if (!device.working) {
        text += ` (${device.test_message || 'не работает'})`;
    }
    opt.textContent = text;
    return opt;
}

function fillDeviceSelect(list) {
    const select = document.getElementById(DEVICE_SELECT_ID);
    if (!select) return;
    const chosen = select.value;
    select.replaceChildren();

    const empty = document.createElement('option');
    empty.value = '';
    empty.textContent = 'Выберите аудио устройство...';
    select.appendChild(empty);

    // Both groups, also when one of them is empty.
    for (const [label, working] of [['✓ Рабочие устройства', true], ['✗ Нерабочие устройства', false]]) {
        const group = document.createElement('optgroup');
        group.label = label;
        list.filter((d) => !!d.working === working).sort(byName).forEach((d) => group.appendChild(optionFor(d)));
        select.appendChild(group);
    }
    if (chosen) setSelectedDevice(chosen);
}

// Loads the list (reusing one younger than 30 s unless forced) and, when asked, rebuilds the select.
export async function loadDevices(force = false, updateSelect = true) {
    const fresh = devicesList !== null && Date.now() - devicesLoadTime < CACHE_MS;
    if (!force && fresh) {
        if (updateSelect) fillDeviceSelect(devicesList);
        return devicesList;
    }
    try {
        const resp = await fetchWithAuth('/api/devices');
        if (resp && resp.ok) {
            const data = await resp.json();
            devicesList = Array.isArray(data) ? data : [];
            devicesLoadTime = Date.now();
        }
    } catch (err) {
        console.error('Ошибка загрузки устройств:', err);
    }
    const list = devicesList || [];
    if (updateSelect) fillDeviceSelect(list);
    return list;
}

// Chooses a device in the select, adding it as an extra option when the list does not hold it.
export function setSelectedDevice(name) {
    const select = document.getElementById(DEVICE_SELECT_ID);
    if (!select || !name) return;
    const found = Array.from(select.options).some((o) => o.value === name);
    if (!found) {
        const opt = document.createElement('option');
        opt.value = name;
        opt.textContent = name;
        select.appendChild(opt);
    }
    select.value = name;
}
