'use strict';

// The web console's page: sign in with the server password, then four views of the running
// server. Everything the server sends is shown as text, never parsed as markup.

const $ = (id) => document.getElementById(id);
const kKeptEntries = 1000;       // as many log entries as the server sends on arrival
const kKeptRx = 100000;          // characters of the controller's output kept
const kStatusEveryMs = 2000;
const kTitle = 'Home Automation';
const kFirstRetryMs = 500;       // the first wait before connecting again, doubled up to 16 s

let signedIn = false;
let socket = null;
let retryMs = kFirstRetryMs;
let retryTimer = 0;
let statusTimer = 0;
let statusRound = 0;

// ---- the server's answers ----------------------------------------------------------------

// A request with the page's own credentials; a form body when `fields` is given. A 403 on
// anything but the sign-in means the session has ended.
async function request(method, path, fields) {
  const options = { method, credentials: 'same-origin' };
  if (fields)
    options.body = new URLSearchParams(fields);
  const answer = await fetch(path, options);
  if (answer.status === 403 && path !== '/signin')
    showSignIn();
  return answer;
}

async function errorOf(answer) {
  try {
    const body = await answer.json();
    if (body && typeof body.error === 'string')
      return body.error;
  } catch (e) { /* not JSON: the status line says it */ }
  return answer.status + ' ' + answer.statusText;
}

function setPort(port) {
  document.title = port ? kTitle + ':' + port : kTitle;
  $('caption').textContent = document.title;
}

// ---- signed in or not --------------------------------------------------------------------

function signInMessage(text, error) {
  $('signin-message').textContent = text;
  $('signin-message').classList.toggle('error', error);
}

function showSignIn() {
  const wasSignedIn = signedIn;
  signedIn = false;
  closeSocket();
  clearTimeout(statusTimer);
  if ($('error-box').open)
    $('error-box').close();
  if (!wasSignedIn && !$('signin-view').hidden)
    return;
  setPort('');
  $('console-view').hidden = true;
  $('signout').hidden = true;
  $('offline').hidden = true;
  $('signin-view').hidden = false;
  signInMessage(wasSignedIn ? 'Signed out.' : '', false);
  $('password').focus();
}

function showConsole() {
  if (signedIn)
    return;
  signedIn = true;
  $('signin-view').hidden = true;
  $('console-view').hidden = false;
  $('signout').hidden = false;
  clearLog();
  $('rx').textContent = '';
  openSocket();
  const tab = tabFromHash();
  selectTab(tab, true);
  if (tab.id !== 'tab-status')
    refreshStatus();       // the port, for the title
}

// Where the page stands with the server: signed in, not, or unreachable for now.
async function checkSession() {
  clearTimeout(retryTimer);
  let answer;
  try {
    answer = await fetch('/session', { credentials: 'same-origin' });
  } catch (e) {
    retryLater();
    return;
  }
  if (answer.ok) {
    if (!signedIn) {
      showConsole();
    } else {
      // Still signed in: the network dropped. Again, a little later each time.
      retryTimer = setTimeout(openSocket, retryMs);
      retryMs = Math.min(retryMs * 2, 16000);
    }
  } else if (answer.status === 403) {
    showSignIn();
  } else {
    retryLater();
  }
}

function retryLater() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(checkSession, retryMs);
  retryMs = Math.min(retryMs * 2, 16000);
}

$('signin').addEventListener('submit', async (event) => {
  event.preventDefault();
  const password = $('password').value;
  let answer;
  try {
    answer = await request('POST', '/signin', { password });
  } catch (e) {
    signInMessage('The server cannot be reached.', true);
    return;
  }
  $('signin').reset();
  if (answer.ok) {
    signInMessage('', false);
    showConsole();
    return;
  }
  signInMessage(
      answer.status === 429 ? 'Too many wrong passwords from this address: try again later.'
    : answer.status === 413 ? 'That password is too long.'
    : answer.status === 403 ? 'Wrong password.'
    : 'The server refused: ' + answer.status + ' ' + answer.statusText, true);
  $('password').focus();
});

$('signout').addEventListener('click', async () => {
  closeSocket();
  try {
    await request('POST', '/signout');
  } catch (e) { /* signed out here all the same */ }
  showSignIn();
});

// ---- the live feed -----------------------------------------------------------------------

function openSocket() {
  if (socket)
    return;
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws');
  socket = ws;
  let fresh = true;
  ws.onmessage = (event) => {
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (fresh) {
      retryMs = kFirstRetryMs;
      fresh = false;
      $('offline').hidden = true;
      // Each connection starts with the server's latest entries: they replace ours.
      clearLog();
    }
    if (frame.type === 'log') {
      appendLog(String(frame.text));
    } else if (frame.type === 'rx') {
      appendRx(String(frame.text));
    }
  };
  ws.onclose = () => {
    if (socket !== ws)
      return;
    socket = null;
    // The session ended (sign in again) or the network dropped (connect again).
    if (signedIn) {
      $('offline').hidden = false;
      checkSession();
    }
  };
}

function closeSocket() {
  clearTimeout(retryTimer);
  if (socket) {
    const ws = socket;
    socket = null;
    ws.close();
  }
}

// ---- log ---------------------------------------------------------------------------------

const entries = [];                 // [text, element]

// A box of text that keeps showing its end, as it grows or its size changes, unless the
// user has scrolled back; scrolled to the end again, it follows again. Returns what shows
// the end again after a change.
function followEnd(box) {
  let follow = true;
  let placed = -1;               // where the last scroll of ours left it
  const toEnd = () => {
    if (follow) {
      box.scrollTop = box.scrollHeight;
      placed = box.scrollTop;
    }
  };
  // Our own scroll is told of later, maybe after more text came: only another is the user's.
  box.addEventListener('scroll', () => {
    if (box.clientHeight === 0)
      return;
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 4)
      follow = true;
    else if (box.scrollTop !== placed)
      follow = false;
  });
  new ResizeObserver(toEnd).observe(box);
  return toEnd;
}

const logToEnd = followEnd($('log'));
const rxToEnd = followEnd($('rx'));

function clearLog() {
  entries.length = 0;
  $('log').textContent = '';
  showMatches();
}

let logShown = 0;

function appendLog(text) {
  const line = document.createElement('div');
  entries.push([text, line]);
  markMatches(text, line, $('log-search').value.toLowerCase());
  $('log').append(line);
  while (entries.length > kKeptEntries)
    entries.shift()[1].remove();
  // Scrolled and counted once a frame, not once an entry: the first thousand come at once.
  if (!logShown)
    logShown = requestAnimationFrame(() => {
      logShown = 0;
      logToEnd();
      showMatches();
    });
}

// Shows one entry's text with each match of `query` marked, or hides it when it has none.
function markMatches(text, line, query) {
  line.textContent = '';
  line.hidden = false;
  if (!query) {
    line.textContent = text;
    return;
  }
  const lower = text.toLowerCase();
  let from = 0;
  let at = lower.indexOf(query);
  line.hidden = at < 0;
  while (at >= 0) {
    line.append(text.slice(from, at));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(at, at + query.length);
    line.append(mark);
    from = at + query.length;
    at = lower.indexOf(query, from);
  }
  line.append(text.slice(from));
}

function showMatches() {
  const query = $('log-search').value;
  const shown = query ? entries.filter(([, line]) => !line.hidden).length : entries.length;
  $('log-matches').textContent = query ? shown + ' of ' + entries.length : entries.length + ' entries';
}

$('log-search').addEventListener('input', () => {
  const query = $('log-search').value.toLowerCase();
  for (const [text, line] of entries)
    markMatches(text, line, query);
  showMatches();
  logToEnd();
});

$('log-download').addEventListener('click', () => {
  const text = entries.map(([entry]) => entry + '\n').join('');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  link.download = 'ha-server-log-' + now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' +
                  pad(now.getDate()) + '-' + pad(now.getHours()) + pad(now.getMinutes()) +
                  pad(now.getSeconds()) + '.txt';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
});

// ---- status ------------------------------------------------------------------------------

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60)
    return s + ' s';
  if (s < 3600)
    return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  if (s < 86400)
    return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
}

function serialText(serial) {
  if (!serial || serial.state === 'closed')
    return 'closed';
  return serial.port + (serial.state === 'lost' ? ' lost: the device went away' : ' open');
}

function showStatus(s) {
  setPort(s.port);
  $('status-listening').textContent = s.listening || 'Not listening';
  $('status-serial').textContent = serialText(s.serial);
  $('status-mqtt').textContent = s.mqtt;
  $('status-web').textContent = s.web && s.web.tls ? 'HTTPS' : 'HTTP, clear text';
  $('status-version').textContent = s.version;
  $('status-uptime').textContent = duration(s.uptimeSeconds);
  const rows = (s.clients || []).map((client) => {
    const row = document.createElement('tr');
    for (const text of [client.address, client.loggedIn ? 'yes' : 'no, at the password prompt',
                        duration(client.connectedSeconds)]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  });
  if (rows.length === 0) {
    const row = document.createElement('tr');
    const cell = document.createElement('td');
    cell.colSpan = 3;
    cell.textContent = 'No client is connected.';
    row.append(cell);
    rows.push(row);
  }
  $('status-clients').replaceChildren(...rows);
}

// Asks for the status; again every 2 s while the status view is shown.
async function refreshStatus() {
  clearTimeout(statusTimer);
  const round = ++statusRound;
  if (!signedIn)
    return;
  try {
    const answer = await request('GET', '/status');
    if (answer.ok) {
      showStatus(await answer.json());
      $('status-message').textContent = '';
    } else if (answer.status !== 403) {
      $('status-message').textContent = 'No status: ' + await errorOf(answer);
    }
  } catch (e) {
    $('status-message').textContent = 'The server cannot be reached.';
  }
  if (round === statusRound && signedIn && !$('status-view').hidden && !document.hidden)
    statusTimer = setTimeout(refreshStatus, kStatusEveryMs);
}

// ---- controller --------------------------------------------------------------------------

// The controller's bytes may end lines with CR, LF, CR LF or LF CR, split anywhere between
// frames: each pair counts as one line end.
let rxLineEnd = '';

function appendRx(text) {
  let out = '';
  for (const c of text) {
    if (c === '\r' || c === '\n') {
      if (rxLineEnd && rxLineEnd !== c) {
        rxLineEnd = '';
        continue;
      }
      rxLineEnd = c;
      out += '\n';
    } else {
      rxLineEnd = '';
      out += c;
    }
  }
  const box = $('rx');
  box.append(out);
  if (box.textContent.length > kKeptRx)
    box.textContent = box.textContent.slice(-kKeptRx);
  rxToEnd();
}

$('controller-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const field = $('controller-line');
  $('controller-message').textContent = '';
  try {
    const answer = await request('POST', '/controller', { line: field.value });
    if (answer.ok)
      field.value = '';
    else if (answer.status !== 403)
      $('controller-message').textContent = await errorOf(answer);
  } catch (e) {
    $('controller-message').textContent = 'The server cannot be reached.';
  }
  field.focus();
});

for (const button of document.querySelectorAll('[data-port]')) {
  button.addEventListener('click', async () => {
    $('port-reply').textContent = '';
    $('controller-message').textContent = '';
    try {
      const answer = await request('POST', '/port', { command: button.dataset.port });
      if (answer.ok)
        $('port-reply').textContent = (await answer.json()).reply;
      else if (answer.status !== 403)
        $('controller-message').textContent = await errorOf(answer);
    } catch (e) {
      $('controller-message').textContent = 'The server cannot be reached.';
    }
  });
}

// ---- setup -------------------------------------------------------------------------------

const setupFields = { welcome: 'setup-welcome', port: 'setup-port', smtpServer: 'setup-smtp',
                      mailKeyword: 'setup-keyword', mailTo: 'setup-mailto' };

async function loadSetup() {
  $('setup-message').textContent = '';
  try {
    const answer = await request('GET', '/setup');
    if (!answer.ok) {
      if (answer.status !== 403)
        showError(await errorOf(answer));
      return;
    }
    const values = await answer.json();
    for (const [key, id] of Object.entries(setupFields))
      $(id).value = values[key] || '';
    $('setup-password').value = '';
  } catch (e) {
    showError('The server cannot be reached.');
  }
}

function showError(text) {
  $('error-text').textContent = text;
  $('error-box').showModal();
}

$('setup').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('setup-message').textContent = '';
  const newPassword = $('setup-password').value !== '';
  let answer;
  try {
    answer = await request('POST', '/setup', new FormData($('setup')));
  } catch (e) {
    showError('The server cannot be reached.');
    return;
  }
  if (answer.status === 403)
    return;
  if (!answer.ok) {
    showError(await errorOf(answer));
    return;
  }
  setPort((await answer.json()).port);
  // A new password ends this session too.
  if (newPassword) {
    checkSession();
    return;
  }
  await loadSetup();
  $('setup-message').textContent = 'Saved.';
});

$('setup-reload').addEventListener('click', loadSetup);

// ---- views -------------------------------------------------------------------------------

const tabs = Array.from(document.querySelectorAll('[role=tab]'));

function tabFromHash() {
  return tabs.find((tab) => '#' + tab.id.slice(4) === location.hash) || tabs[0];
}

function selectTab(chosen, focus) {
  for (const tab of tabs) {
    const on = tab === chosen;
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !on;
  }
  history.replaceState(null, '', '#' + chosen.id.slice(4));
  if (focus)
    chosen.focus();
  if (chosen.id === 'tab-status')
    refreshStatus();
  else
    clearTimeout(statusTimer);
  if (chosen.id === 'tab-setup')
    loadSetup();
}

for (const tab of tabs) {
  tab.addEventListener('click', () => selectTab(tab, true));
  tab.addEventListener('keydown', (event) => {
    const i = tabs.indexOf(tab);
    const next = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[event.key];
    if (next === undefined)
      return;
    event.preventDefault();
    selectTab(tabs[(next + tabs.length) % tabs.length], true);
  });
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && signedIn && !$('status-view').hidden)
    refreshStatus();
});

checkSession();
