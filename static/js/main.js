// Entry script: start-up order, control bindings, tab events.
import { checkAuth, logout, changePassword } from './modules/api.js';
import { showNotification, initTabs } from './modules/ui.js';
import { disconnectWebSocket, getCurrentChannel } from './modules/websocket.js';
import {
  loadChannels, loadStatus, selectChannel, startRecording, stopRecording, saveChannelConfig, addChannel,
  deleteChannel, loadChannelConfig, getChannels, getCurrentChannelId, initChannelTypeHandler, toggleSchedule,
} from './modules/channels.js';
import { loadDevices, setSelectedDevice } from './modules/devices.js';
import { loadRecordings, deleteSelectedRecordings } from './modules/recordings.js';
import {
  loadFTPSettings, saveFTPSettings, startFTPServer, stopFTPServer, togglePasswordVisibility,
  loadStorageSettings, saveStorageSettings,
} from './modules/storage.js';
import {
  loadSMBSettings, saveSMBSettings, testSMBConnection, toggleSmbPasswordVisibility, updateTestButtonState,
} from './modules/smb.js';
import * as openvpn from './modules/openvpn.js';
import * as wireguard from './modules/wireguard.js';
import * as vpnManager from './modules/vpn_manager.js';
import { openFileBrowser } from './modules/filebrowser.js';
import { loadLogs, clearLogs, initLogsFilters } from './modules/logs.js';
import { initLivePlayer, setLiveVolume, startLivePlayback, stopLivePlayback } from './modules/liveplayer.js';
import { initVideoStream, startVideoStream, stopVideoStream } from './modules/video_stream.js';
import * as network from './modules/network.js';
import * as disks from './modules/disks.js';
import * as clock from './modules/time.js';
import { initVideoMixHandlers } from './modules/video_mix.js';
// Every interface module is loaded with the page; no markup of the page uses these players.
import './modules/player.js';

// For markup that the channel list generates.
window.selectChannelWrapper = (id) => selectChannel(id, false);
vpnManager.setLoadFunctions(openvpn.loadOpenVPNSettings, wireguard.loadWireGuardSettings);

let pollTimer = null;
let vpnPollTimer = null;

// The VPN panels' loads, at start-up and on every visit of the device settings tab.
async function loadVPNPanels() {
  await openvpn.loadOpenVPNSettings();
  await wireguard.loadWireGuardSettings();
  await vpnManager.loadVPNSettings();
}

// Device settings: network, clock and disks, after the tab's other settings.
async function loadAdministration() {
  await network.loadNetworkInterfaces();
  await clock.loadTimeSettings();
  await disks.loadDisks();
}

// Every card of the device settings tab, at start-up and on every visit of the tab, each load awaited
// before the next: storage, FTP, SMB, the VPN panels, then the administration cards.
async function loadDeviceSettingsTab() {
  await loadStorageSettings();
  await loadFTPSettings();
  await loadSMBSettings();
  await loadVPNPanels();
  await loadAdministration();
}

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

// Both live views end with the channel, the status tab or the page they belong to.
function stopLiveViews() {
  stopVideoStream();
  stopLivePlayback();
}

function onLogout() {
  disconnectWebSocket();
  stopLiveViews();
  logout();
}

function restoreCurrentDevice() {
  const id = getCurrentChannelId();
  if (!id) return;
  loadChannelConfig(id).then((config) => {
    if (config && config.device) setSelectedDevice(config.device);
  });
}

export function bindEventHandlers() {
  bind('logoutBtn', 'click', onLogout);
  bind('changePasswordBtn', 'click', onChangePassword);

  // Channel state.
  bind('startBtn', 'click', startRecording);
  bind('stopBtn', 'click', stopRecording);
  bind('playLiveBtn', 'click', () => startLivePlayback(getCurrentChannelId()));
  bind('stopLiveBtn', 'click', stopLivePlayback);
  bind('liveVolume', 'input', (e) => {
    const shown = document.getElementById('volumeValue');
    if (shown) shown.textContent = `${e.target.value}%`;
    setLiveVolume(e.target.value);
  });
  bind('playVideoStreamBtn', 'click', () => startVideoStream(getCurrentChannelId()));
  bind('stopVideoStreamBtn', 'click', stopVideoStream);
  bind('activeChannelSelect', 'change', (e) => {
    if (!e.target.value) return;
    stopLiveViews();
    selectChannel(e.target.value, false);
  });

  // Channel settings.
  bind('saveChannelConfigBtn', 'click', saveChannelConfig);
  bind('addChannelBtn', 'click', addChannel);
  bind('deleteChannelBtn', 'click', deleteChannel);
  bind('scanDevicesBtn', 'click', () => loadDevices(true, true));
  bind('channelSelect', 'change', (e) => {
    if (!e.target.value) return;
    stopVideoStream();
    selectChannel(e.target.value, false);
  });
  bind('format', 'change', () => {
    const channels = document.getElementById('channels');
    if (channels) channels.dispatchEvent(new Event('change'));
  });
  document.querySelectorAll('.preset-btn').forEach((btn) => {
    if (btn.dataset.bound) return;
    btn.dataset.bound = 'true';
    btn.addEventListener('click', () => {
      const field = document.getElementById('duration');
      if (field) field.value = String(parseInt(btn.dataset.duration, 10));
    });
  });
  bind('scheduleEnabled', 'change', (e) => toggleSchedule(e.target.checked));
  bind('videoBitrate', 'input', (e) => {
    const v = document.getElementById('videoBitrateValue');
    if (v) v.textContent = e.target.value;
  });
  bind('videoAudioOffset', 'input', (e) => {
    const v = document.getElementById('videoAudioOffsetValue');
    if (v) v.textContent = e.target.value;
  });
  initChannelTypeHandler();
  initVideoMixHandlers();

  // Device settings: FTP server and SMB client.
  bind('saveFtpBtn', 'click', saveFTPSettings);
  bind('startFtpBtn', 'click', startFTPServer);
  bind('stopFtpBtn', 'click', stopFTPServer);
  bind('showFtpPasswordBtn', 'click', () => togglePasswordVisibility('ftpPassword'));
  bind('saveSmbBtn', 'click', saveSMBSettings);
  bind('testSmbBtn', 'click', testSMBConnection);
  bind('showSmbPasswordBtn', 'click', toggleSmbPasswordVisibility);
  bind('smbServer', 'input', updateTestButtonState);
  bind('smbUsername', 'input', updateTestButtonState);

  // Archive.
  bind('refreshArchiveBtn', 'click', loadRecordings);
  bind('filterChannelSelect', 'change', loadRecordings);
  bind('deleteSelectedBtn', 'click', deleteSelectedRecordings);
  bind('selectAllCheckbox', 'change', (e) => {
    document.querySelectorAll('.recording-checkbox').forEach((box) => {
      box.checked = e.target.checked;
      box.dispatchEvent(new Event('change'));
    });
  });

  // VPN.
  bind('browseOpenvpnBtn', 'click', () => {
    const field = document.getElementById('openvpnConfigPath');
    openFileBrowser((path) => { field.value = path; }, field.value || '/etc/openvpn');
  });
  bind('saveOpenvpnBtn', 'click', openvpn.saveOpenVPNSettings);
  bind('startOpenvpnBtn', 'click', openvpn.startOpenVPN);
  bind('stopOpenvpnBtn', 'click', openvpn.stopOpenVPN);
  bind('showOpenvpnPasswordBtn', 'click', openvpn.toggleOpenvpnPasswordVisibility);
  bind('saveWireguardBtn', 'click', wireguard.saveWireGuardSettings);
  bind('startWireguardBtn', 'click', wireguard.startWireGuard);
  bind('stopWireguardBtn', 'click', wireguard.stopWireGuard);
  bind('saveDefaultVPNBtn', 'click', vpnManager.saveDefaultVPN);
  bind('startVPNBtn', 'click', vpnManager.startVPN);
  bind('stopVPNBtn', 'click', vpnManager.stopVPN);
  // Event log; storage directory.
  bind('clearLogsBtn', 'click', clearLogs);
  bind('refreshLogsBtn', 'click', loadLogs);
  bind('saveStorageBtn', 'click', saveStorageSettings);

  bindAdministration();
}

// Device settings: network, clock and disks.
function bindAdministration() {
  bind('networkInterface', 'change', (e) => network.onInterfaceSelected(e.target.value));
  bind('refreshInterfacesBtn', 'click', network.loadNetworkInterfaces);
  bind('ipMode', 'change', network.onIpModeChanged);
  bind('applyIpSettingsBtn', 'click', network.applyIPSettings);
  bind('refreshIpStatusBtn', 'click', network.showIPStatus);
  bind('connectEthernetBtn', 'click', () => network.controlInterface('up'));
  bind('disconnectEthernetBtn', 'click', () => network.controlInterface('down'));
  bind('scanNetworksBtn', 'click', network.scanNetworks);
  bind('connectWifiBtn', 'click', network.connectToWiFi);
  bind('disconnectWifiBtn', 'click', network.disconnectWiFi);
  bind('showWifiPasswordBtn', 'click', network.toggleWifiPassword);
  bind('timeMode', 'change', clock.onTimeModeChanged);
  bind('syncTimeBtn', 'click', clock.syncTime);
  bind('applyTimeSettingsBtn', 'click', clock.applyTimeSettings);
  bind('diskSelect', 'change', (e) => disks.onDiskSelected(e.target.value));
  bind('refreshDisksBtn', 'click', disks.loadDisks);
  bind('mountDiskBtn', 'click', disks.mountDisk);
  bind('unmountDiskBtn', 'click', disks.unmountDisk);
  bind('formatDiskBtn', 'click', disks.formatDisk);
}

document.addEventListener('DOMContentLoaded', async () => {
  initLivePlayer();
  initVideoStream();
  if (!(await checkAuth())) return;
  initTabs();
  new MutationObserver(() => bindEventHandlers()).observe(document.body, { childList: true, subtree: true });
  setTimeout(bindEventHandlers, 100);

  await loadChannels(false);
  await loadDevices(false, true);
  if (getCurrentChannelId()) {
    const config = await loadChannelConfig(getCurrentChannelId());
    if (config && config.device) setSelectedDevice(config.device);
  }
  await loadRecordings();
  await loadDeviceSettingsTab();
  openvpn.startStatusPolling();
  vpnPollTimer = setInterval(vpnManager.loadVPNStatus, 10000);
  clock.initTimeHandlers();
  disks.initDiskHandlers();
  initVideoMixHandlers();
  initChannelTypeHandler();
  if (getCurrentChannelId()) await loadStatus();
  pollTimer = setInterval(() => {
    if (getCurrentChannelId()) loadStatus();
    loadChannels(true);
  }, 5000);

  document.addEventListener('tabChanged', (e) => {
    const tab = e.detail && e.detail.tabId;
    if (tab !== 'channel') stopLiveViews();
    if (tab === 'archive') loadRecordings();
    if (tab === 'settings') {
      loadDevices(false, true);
      loadChannels(true);
      restoreCurrentDevice();
      initVideoMixHandlers();
    }
    if (tab === 'channel' && getCurrentChannelId()) loadStatus();
    if (tab === 'storage') loadDeviceSettingsTab();
    if (tab === 'logs') {
      loadLogs();
      initLogsFilters();
    }
    setTimeout(bindEventHandlers, 100);
  });
  document.addEventListener('channelStatusUpdate', () => loadChannels(true));

  setTimeout(() => {
    const channels = document.getElementById('channels');
    if (channels) channels.dispatchEvent(new Event('change'));
    bindEventHandlers();
  }, 500);
  const saved = sessionStorage.getItem('selectedChannel');
  if (saved) {
    setTimeout(async () => {
      const list = await getChannels();
      if (list.some((c) => c.id === saved)) selectChannel(saved, false);
    }, 1000);
  }
  setInterval(bindEventHandlers, 2000);
});

window.addEventListener('beforeunload', () => {
  clock.stopTimeUpdater();
  if (pollTimer) clearInterval(pollTimer);
  if (vpnPollTimer) clearInterval(vpnPollTimer);
  openvpn.stopStatusPolling();
  const channel = getCurrentChannelId() || getCurrentChannel();
  if (channel) sessionStorage.setItem('selectedChannel', channel);
  disconnectWebSocket();
  stopLiveViews();
});
