// Network card: interfaces, IP settings, Ethernet link, Wi-Fi scan, join and leave.
import { fetchWithAuth } from './api.js';
import { showNotification } from './ui.js';

let selectedInterface = '';
let interfaces = [];

const $ = (id) => document.getElementById(id);

function show(id, visible) {
  const el = $(id);
  if (el) el.style.display = visible ? '' : 'none';
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

async function getJSON(url) {
  const r = await fetchWithAuth(url);
  if (!r || !r.ok) return undefined;
  try {
    return await r.json();
  } catch (err) {
    return undefined;
  }
}

async function postJSON(url, body) {
  const r = await fetchWithAuth(url, { method: 'POST', body: JSON.stringify(body) });
  return !!r && r.ok;
}

function isUp(status) {
  // `ip -br` prints the state in capitals.
  return String(status || '').toLowerCase() === 'up';
}

export async function loadNetworkInterfaces() {
  const list = await getJSON('/api/network/interfaces');
  if (!Array.isArray(list)) return;
  interfaces = list;
  const select = $('networkInterface');
  if (!select) return;
  select.replaceChildren(new Option('Выберите интерфейс...', ''));
  for (const i of list) {
    const icon = i.type === 'wifi' ? '📶' : '🔌';
    select.add(new Option(`${icon} ${i.name} - ${i.status} - ${i.ip || 'нет IP'}`, i.name));
  }
  select.value = '';
  if (selectedInterface) {
    loadIpSettings();
    showIPStatus();
  }
}

export function onInterfaceSelected(name) {
  selectedInterface = name || '';
  const iface = interfaces.find((i) => i.name === selectedInterface);
  if (!iface) {
    show('interfaceInfo', false);
    show('ipSettings', false);
    show('wifiSettings', false);
    show('ethernetSettings', false);
    return;
  }
  show('interfaceInfo', true);
  setText('interfaceStatus', isUp(iface.status) ? '✅ Включен' : '⏹ Выключен');
  setText('interfaceMac', iface.mac || '-');
  setText('interfaceIp', iface.ip || '-');
  setText('interfaceSpeed', iface.speed || '-');
  show('wifiSettings', iface.type === 'wifi');
  show('ethernetSettings', iface.type === 'ethernet');
  show('ipSettings', true);
  if (iface.type === 'wifi') {
    loadWifiStatus();
    scanNetworks();
  }
  loadIpSettings();
  showIPStatus();
}

export function onIpModeChanged() {
  show('staticIpSettings', $('ipMode').value === 'static');
}

async function loadIpSettings() {
  if (!selectedInterface) return;
  const c = await getJSON('/api/network/ip/config?interface=' + encodeURIComponent(selectedInterface));
  if (!c) return;
  $('ipMode').value = c.mode || 'dhcp';
  onIpModeChanged();
  if (c.ip) {
    const [addr, prefix] = c.ip.split('/');
    $('staticIP').value = addr;
    const mask = $('staticNetmask');
    mask.value = prefix || '';
    if (mask.value !== (prefix || '')) mask.selectedIndex = -1;
  }
  if (c.gateway) $('staticGateway').value = c.gateway;
  if (c.dns) $('staticDNS').value = c.dns;
}

export async function showIPStatus() {
  if (!selectedInterface) return;
  const c = await getJSON('/api/network/ip/config?interface=' + encodeURIComponent(selectedInterface));
  const box = $('ipStatus');
  if (!c) {
    show('ipStatus', false);
    return;
  }
  const lines = [
    ['Режим:', c.mode === 'dhcp' ? 'DHCP' : 'Статический'],
    ['IP:', c.ip || '-'],
    ['Шлюз:', c.gateway || '-'],
    ['DNS:', c.dns || '-'],
  ];
  $('ipStatusLines').replaceChildren(...lines.map(([k, v]) => {
    const row = document.createElement('div');
    row.textContent = `${k} ${v}`;
    return row;
  }));
  box.style.display = '';
}

export async function applyIPSettings() {
  if (!selectedInterface) {
    showNotification('Выберите интерфейс', 'error');
    return;
  }
  const mode = $('ipMode').value;
  let ok;
  if (mode === 'static') {
    const ip = $('staticIP').value.trim();
    if (!ip) {
      showNotification('Введите IP адрес', 'error');
      return;
    }
    showNotification('Применение настроек...', 'info');
    ok = await postJSON('/api/network/ip/static', {
      interface: selectedInterface,
      ip,
      netmask: $('staticNetmask').value,
      gateway: $('staticGateway').value.trim(),
      dns: $('staticDNS').value.trim(),
    });
  } else {
    showNotification('Применение настроек...', 'info');
    ok = await postJSON('/api/network/ip/dhcp', { interface: selectedInterface });
  }
  if (!ok) {
    showNotification('Ошибка применения настроек', 'error');
    return;
  }
  showNotification(`Настройки ${mode === 'static' ? 'статического IP' : 'DHCP'} применены`, 'success');
  setTimeout(() => {
    loadNetworkInterfaces();
    loadIpSettings();
    showIPStatus();
  }, 2000);
}

export async function controlInterface(action) {
  if (!selectedInterface) {
    showNotification('Выберите интерфейс', 'error');
    return;
  }
  if (await postJSON('/api/network/interface/control', { interface: selectedInterface, action })) {
    showNotification(`Интерфейс ${action === 'up' ? 'поднят' : 'опущен'}`, 'success');
    loadNetworkInterfaces();
  } else {
    showNotification('Ошибка управления интерфейсом', 'error');
  }
}

export async function scanNetworks() {
  const list = $('networksList');
  if (!list || !selectedInterface) return;
  list.textContent = 'Сканирование...';
  const r = await fetchWithAuth('/api/network/wifi/scan?interface=' + encodeURIComponent(selectedInterface));
  if (!r || !r.ok) return;
  let networks;
  try {
    networks = await r.json();
  } catch (err) {
    networks = undefined;
  }
  if (!Array.isArray(networks)) {
    list.textContent = 'Ошибка сканирования';
    return;
  }
  if (networks.length === 0) {
    list.textContent = 'Сети не найдены';
    return;
  }
  list.replaceChildren(...networks.map((n) => {
    const item = document.createElement('div');
    item.className = 'wifi-network';
    const name = document.createElement('span');
    name.className = 'wifi-ssid';
    name.textContent = n.ssid;
    const meta = document.createElement('span');
    meta.textContent = ` 📶 ${n.strength}% ${n.security === 'open' ? '🔓' : '🔒'}`;
    item.append(name, meta);
    item.addEventListener('click', () => {
      $('wifiSSID').value = n.ssid;
    });
    return item;
  }));
}

export async function loadWifiStatus() {
  if (!selectedInterface) return;
  const s = await getJSON('/api/network/wifi/status?interface=' + encodeURIComponent(selectedInterface));
  if (!s) return;
  const line = $('wifiConnectionStatus');
  if (s.connected) {
    line.textContent = '✅ Подключен к ' + s.ssid;
    line.style.color = '#30d158';
  } else {
    line.textContent = '⏹ Не подключен';
    line.style.color = '#ff3b30';
  }
}

export async function connectToWiFi() {
  const ssid = $('wifiSSID').value;
  if (!ssid) {
    showNotification('Введите имя WiFi сети', 'error');
    return;
  }
  showNotification('Подключение к WiFi...', 'info');
  const ok = await postJSON('/api/network/wifi/connect', {
    interface: selectedInterface,
    ssid,
    password: $('wifiPassword').value,
    country: $('wifiCountry').value || 'RU',
  });
  if (!ok) {
    showNotification('Ошибка подключения', 'error');
    return;
  }
  showNotification('Подключено к WiFi', 'success');
  setTimeout(() => {
    loadWifiStatus();
    scanNetworks();
    loadNetworkInterfaces();
  }, 2000);
}

export async function disconnectWiFi() {
  if (!(await postJSON('/api/network/wifi/disconnect', { interface: selectedInterface }))) {
    showNotification('Ошибка отключения', 'error');
    return;
  }
  showNotification('WiFi отключен', 'success');
  await loadWifiStatus();
  await scanNetworks();
  await loadNetworkInterfaces();
}

export function toggleWifiPassword() {
  const field = $('wifiPassword');
  field.type = field.type === 'password' ? 'text' : 'password';
}
