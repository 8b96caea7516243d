// The client of the per-channel status feed.

const MAX_RECONNECT_ATTEMPTS = 5;

let socket = null;
let reconnectTimer = null;
let pingTimer = null;
let currentChannel = null;
let reconnectAttempts = 0;

export function setCurrentChannel(id) {
  currentChannel = id;
}

export function getCurrentChannel() {
  return currentChannel;
}

function updateStatus(msg) {
  const statusText = document.getElementById('statusText');
  if (statusText) {
    const startBtn = document.getElementById('startBtn');
    const stopBtn = document.getElementById('stopBtn');
    const currentFile = document.getElementById('currentFile');
    if (msg.recording) {
      statusText.textContent = '🔴 Идёт запись';
      statusText.className = 'status recording';
      if (startBtn) startBtn.disabled = true;
      if (stopBtn) stopBtn.disabled = false;
      if (currentFile) currentFile.textContent = msg.current_file || '-';
    } else {
      statusText.textContent = '⚫ Остановлена';
      statusText.className = 'status stopped';
      if (startBtn) startBtn.disabled = false;
      if (stopBtn) stopBtn.disabled = true;
      if (currentFile) currentFile.textContent = '-';
    }
  }
  document.dispatchEvent(new CustomEvent('channelStatusUpdate', {
    detail: { channel: currentChannel, recording: msg.recording },
  }));
}

function stopPing() {
  if (pingTimer) {
    clearInterval(pingTimer);
    pingTimer = null;
  }
}

export function connectWebSocket(channelId) {
  if (!channelId) return;
  disconnectWebSocket();
  currentChannel = channelId;
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${window.location.host}/ws?channel=${channelId}`);
  socket = ws;

  ws.onopen = () => {
    reconnectAttempts = 0;
    pingTimer = setInterval(() => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'ping' }));
    }, 30000);
    setTimeout(() => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'get_status' }));
    }, 500);
  };

  ws.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (err) {
      console.error('WebSocket message is not JSON:', err);
      return;
    }
    if (msg.type === 'status') {
      updateStatus(msg);
    } else if (msg.type === 'connected') {
      console.log('WebSocket connected:', msg.channel);
    } else if (msg.type === 'pong') {
      console.log('WebSocket pong');
    }
  };

  ws.onclose = () => {
    stopPing();
    if (socket === ws) socket = null;
    if (reconnectAttempts < MAX_RECONNECT_ATTEMPTS) {
      const delay = Math.min(1000 * Math.pow(2, reconnectAttempts), 30000);
      reconnectAttempts++;
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        if (currentChannel) connectWebSocket(currentChannel);
      }, delay);
    } else {
      console.log('Достигнуто максимальное количество попыток переподключения');
    }
  };

  ws.onerror = (err) => console.error('WebSocket error:', err);
}

export function disconnectWebSocket() {
  stopPing();
  if (socket) {
    socket.onopen = null;
    socket.onmessage = null;
    socket.onclose = null;
    socket.onerror = null;
    socket.close();
    socket = null;
  }
  if (reconnectTimer) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
}
