// The stand-in start page: asks the native side for the SSH agent's status
// through the bridge and shows it. Everything is wired here, not in the page,
// because the page policy refuses inline scripts and handlers.

const POLL_INTERVAL_MS = 5000;

const card = document.getElementById('agent-card');
const stateBadge = document.getElementById('agent-state');
const socketPath = document.getElementById('socket-path');
const keyCount = document.getElementById('key-count');
const errorText = document.getElementById('agent-error');
const updated = document.getElementById('updated');
const refreshButton = document.getElementById('refresh');

const timeFormat = new Intl.DateTimeFormat('zh-Hant', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
});

function setState(state, label) {
  stateBadge.dataset.state = state;
  stateBadge.textContent = label;
}

function showStatus(status) {
  const running = status && status.running === true;
  setState(running ? 'running' : 'stopped', running ? '執行中' : '未執行');
  socketPath.textContent = status && status.socket_path ? status.socket_path : '—';
  socketPath.title = socketPath.textContent;
  keyCount.textContent = String(status && Number.isFinite(status.key_count) ? status.key_count : 0);
  errorText.hidden = true;
  errorText.textContent = '';
}

function showError(text) {
  setState('error', '無法查詢');
  socketPath.textContent = '—';
  socketPath.title = '';
  keyCount.textContent = '—';
  errorText.textContent = text;
  errorText.hidden = false;
}

// The bridge rejects with the error text itself; anything else is shown as
// well as it can be.
function describe(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

let inFlight = false;

async function refresh() {
  if (inFlight) return;
  inFlight = true;
  card.setAttribute('aria-busy', 'true');
  refreshButton.disabled = true;
  try {
    const bridge = window.__TARNWICK_IPC__;
    if (!bridge || typeof bridge.invoke !== 'function') {
      throw '找不到桌面程式的原生橋接，請在 Tarnwick 桌面程式中開啟此頁。';
    }
    showStatus(await bridge.invoke('vault_agent_status'));
  } catch (error) {
    showError(describe(error));
  } finally {
    updated.textContent = `更新於 ${timeFormat.format(new Date())}`;
    card.setAttribute('aria-busy', 'false');
    refreshButton.disabled = false;
    inFlight = false;
  }
}

refreshButton.addEventListener('click', refresh);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') refresh();
});
setInterval(() => {
  if (document.visibilityState === 'visible') refresh();
}, POLL_INTERVAL_MS);

refresh();
