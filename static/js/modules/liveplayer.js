// Live listening: one audio element playing the channel's endless WAV stream, routed through a gain
// stage of the browser's audio graph (when there is one) for the volume slider.
import { showNotification } from './ui.js';

let audio = null;
let audioContext = null;
let gainNode = null;
let volume = 1;
let attempt = 0; // each start counts; a start that was overtaken leaves the newer one alone

function setStatus(text) {
  const el = document.getElementById('liveStatus');
  if (el) el.textContent = text;
}

function setButtons(playing) {
  const play = document.getElementById('playLiveBtn');
  const stop = document.getElementById('stopLiveBtn');
  if (play) play.disabled = playing;
  if (stop) stop.disabled = !playing;
}

export function initLivePlayer() {
  audio = document.getElementById('liveAudio');
  if (!audio) {
    audio = document.createElement('audio');
    audio.id = 'liveAudio';
    audio.preload = 'none';
    document.body.appendChild(audio);
  }
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context || audioContext) return;
  try {
    audioContext = new Context();
    const source = audioContext.createMediaElementSource(audio);
    gainNode = audioContext.createGain();
    gainNode.gain.value = volume;
    source.connect(gainNode);
    gainNode.connect(audioContext.destination);
  } catch (err) {
    console.warn('Audio graph unavailable, using the element volume:', err);
    audioContext = null;
    gainNode = null;
  }
}

export function setLiveVolume(value) {
  volume = Math.max(0, Math.min(100, Number(value) || 0)) / 100;
  if (gainNode) gainNode.gain.value = volume;
  else if (audio) audio.volume = volume;
}

export async function startLivePlayback(channelId) {
  if (!channelId) {
    showNotification('Сначала выберите канал', 'error');
    return;
  }
  if (!audio) initLivePlayer();
  if (audio.getAttribute('src')) stopLivePlayback();
  const mine = ++attempt;
  setButtons(true);
  setStatus('Подключение...');
  audio.src = `/api/live-stream?channel=${encodeURIComponent(channelId)}&nocache=${Date.now()}`;
  try {
    // A graph made before any click starts suspended; this start is the operator's gesture.
    if (audioContext && audioContext.state === 'suspended') await audioContext.resume();
    await audio.play();
    if (mine !== attempt) return;
    setStatus('🎵 Воспроизведение...');
    showNotification('Начато онлайн прослушивание канала ' + channelId, 'success');
  } catch (err) {
    if (mine !== attempt) return;
    showNotification('Ошибка подключения к аудиопотоку: ' + (err && err.message ? err.message : err), 'error');
    stopLivePlayback();
  }
}

export function stopLivePlayback() {
  if (!audio) return;
  attempt++;
  audio.pause();
  if (audio.getAttribute('src')) {
    // Emptying the source ends the request, and with it the server's capture program.
    audio.removeAttribute('src');
    audio.load();
  }
  setButtons(false);
  setStatus('Остановлено');
}
