'use strict';

// The page's only script: sign in, then follow the server's log. Texts from the server are
// shown as text, never as markup.
const signin = document.getElementById('signin');
const consoleView = document.getElementById('console');
const log = document.getElementById('log');
const kKeptLines = 1000;
let socket = null;

function show(signedIn) {
  signin.hidden = signedIn;
  consoleView.hidden = !signedIn;
}

function appendLine(text) {
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.appendChild(document.createTextNode(text + '\n'));
  while (log.childNodes.length > kKeptLines)
    log.removeChild(log.firstChild);
  if (atEnd)
    log.scrollTop = log.scrollHeight;
}

function follow() {
  log.textContent = '';
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = new WebSocket(scheme + location.host + '/ws');
  socket.onmessage = (event) => {
    const entry = JSON.parse(event.data);
    if (entry.type === 'log')
      appendLine(entry.text);
  };
  socket.onclose = () => { socket = null; check(); };
}

async function check() {
  const answer = await fetch('/session', { credentials: 'same-origin' });
  show(answer.ok);
  if (answer.ok && !socket)
    follow();
}

signin.addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = new URLSearchParams(new FormData(signin));
  const answer = await fetch('/signin', { method: 'POST', body, credentials: 'same-origin' });
  document.getElementById('signin-error').textContent =
    answer.ok ? '' : answer.status === 429 ? 'Too many wrong passwords: try again later.' : 'Wrong password.';
  signin.reset();
  check();
});

document.getElementById('signout').addEventListener('click', async () => {
  await fetch('/signout', { method: 'POST', credentials: 'same-origin' });
  if (socket)
    socket.close();
  check();
});

check();
