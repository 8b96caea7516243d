// A second archive audio player, kept for markup that numbers its entries: entry N's audio element
// plays the download address directly, and its controls are the elements "play-pause-N" and
// "stop-audio-N". The archive list of recordings.js has its own players; no page markup uses these.
import { showNotification } from './ui.js';

const players = new Map();

function downloadAddress(channelId, fileName) {
  return `/api/download/?channel=${encodeURIComponent(channelId)}&file=${encodeURIComponent(fileName)}`;
}

function button(prefix, index) {
  return document.getElementById(`${prefix}${index}`);
}

export function createPlayer(index, channelId, fileName) {
  stopAudio(index);
  const audio = new Audio();
  audio.preload = 'metadata';
  audio.src = downloadAddress(channelId, fileName);
  audio.addEventListener('ended', () => {
    const b = button('play-pause-', index);
    if (b) b.textContent = '▶';
  });
  audio.addEventListener('error', () => showNotification('Ошибка загрузки аудиофайла', 'error'));
  players.set(index, audio);
  const playPause = button('play-pause-', index);
  if (playPause) playPause.onclick = () => togglePlayPause(index);
  const stop = button('stop-audio-', index);
  if (stop) stop.onclick = () => stopAudio(index);
  return audio;
}

export async function togglePlayPause(index) {
  const audio = players.get(index);
  if (!audio) return;
  const b = button('play-pause-', index);
  if (!audio.paused) {
    audio.pause();
    if (b) b.textContent = '▶';
    return;
  }
  for (const [other, a] of players) {
    if (other !== index && !a.paused) {
      a.pause();
      const ob = button('play-pause-', other);
      if (ob) ob.textContent = '▶';
    }
  }
  try {
    await audio.play();
    if (b) b.textContent = '⏸';
  } catch (err) {
    showNotification('Ошибка воспроизведения', 'error');
  }
}

export function stopAudio(index) {
  const audio = players.get(index);
  if (!audio) return;
  audio.pause();
  audio.currentTime = 0;
  const b = button('play-pause-', index);
  if (b) b.textContent = '▶';
}
