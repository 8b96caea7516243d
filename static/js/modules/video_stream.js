// Live video: one video element playing the channel's endless fragmented MP4 stream. HEAD tells first
// whether the stream is available, so a refusal shows its status instead of a silent black box.
import { showNotification } from './ui.js';

let video = null;
let shownChannel = null;
let attempt = 0;
let onError = null;
let onEnded = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function setStatus(text) {
  const el = document.getElementById('videoStreamStatus');
  if (el) el.textContent = text;
}

function setButtons(playing) {
  const play = document.getElementById('playVideoStreamBtn');
  const stop = document.getElementById('stopVideoStreamBtn');
  if (play) play.disabled = playing;
  if (stop) stop.disabled = !playing;
}

function showContainer(show) {
  const box = document.getElementById('videoStreamContainer');
  if (box) box.style.display = show ? '' : 'none';
}

export function initVideoStream() {
  video = document.getElementById('videoStream');
  if (video) return;
  video = document.createElement('video');
  video.id = 'videoStream';
  video.controls = true;
  video.autoplay = true;
  video.muted = true; // the stream has no sound; a muted element may start on its own
  video.playsInline = true;
  Object.assign(video.style, { width: '100%', maxWidth: '640px', borderRadius: '8px', background: '#000' });
  (document.getElementById('videoStreamContainer') || document.body).appendChild(video);
}

function detach() {
  if (!video) return;
  if (onError) video.removeEventListener('error', onError);
  if (onEnded) video.removeEventListener('ended', onEnded);
  onError = null;
  onEnded = null;
}

// Resolves once the element can play; rejects on a media error first.
function canPlay(el) {
  return new Promise((resolve, reject) => {
    const ok = () => { done(); resolve(); };
    const bad = () => {
      done();
      reject(new Error((el.error && el.error.message) || 'Ошибка видеопотока'));
    };
    const done = () => {
      el.removeEventListener('canplay', ok);
      el.removeEventListener('error', bad);
    };
    el.addEventListener('canplay', ok);
    el.addEventListener('error', bad);
  });
}

export async function startVideoStream(channelId) {
  if (channelId && channelId === shownChannel) return;
  if (shownChannel) {
    stopVideoStream();
    await sleep(1000);
  }
  if (!channelId) {
    showNotification('Сначала выберите канал', 'error');
    return;
  }
  if (!video) initVideoStream();
  const mine = ++attempt;
  shownChannel = channelId;
  setButtons(true);
  setStatus('Подключение...');
  showContainer(true);
  const address = `/api/video-stream?channel=${encodeURIComponent(channelId)}`;
  try {
    const head = await fetch(address, { method: 'HEAD', credentials: 'same-origin' });
    if (!head.ok) throw new Error(`Stream not available (${head.status})`);
    if (mine !== attempt) return;
    video.src = `${address}&t=${Date.now()}`;
    const ready = canPlay(video);
    video.load();
    await ready;
    if (mine !== attempt) return;
    onError = () => {
      showNotification('Ошибка видеопотока', 'error');
      stopVideoStream();
    };
    onEnded = () => stopVideoStream();
    video.addEventListener('error', onError);
    video.addEventListener('ended', onEnded);
    await video.play();
    if (mine !== attempt) return;
    setStatus('📹 Воспроизведение...');
    showNotification('Начат просмотр видео канала ' + channelId, 'success');
  } catch (err) {
    if (mine !== attempt) return;
    showNotification('Ошибка подключения к видеопотоку: ' + (err && err.message ? err.message : err), 'error');
    stopVideoStream();
  }
}

export function stopVideoStream() {
  attempt++;
  shownChannel = null;
  if (video) {
    video.pause();
    detach();
    if (video.getAttribute('src')) {
      // Removing the source ends the request, and with it the server's ffmpeg.
      video.removeAttribute('src');
      video.load();
    }
  }
  showContainer(false);
  setButtons(false);
  setStatus('Остановлено');
}
