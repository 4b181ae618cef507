// The installer's calibration page: hash routes to its views, the connection banner and the
// status line.
import { onConnectionChange } from './api.js';
import * as overview from './overview.js';
import * as manual from './manual.js';
import * as automatic from './auto.js';
import * as check from './check.js';

const routes = [
  { pattern: /^#?\/?$/, view: overview },
  { pattern: /^#\/manual\/([1-4])$/, view: manual },
  { pattern: /^#\/auto$/, view: automatic },
  { pattern: /^#\/check\/([1-4])$/, view: check },
];

const main = document.getElementById('view');
const statusLine = document.getElementById('status');
const banner = document.getElementById('banner');
const bannerText = document.getElementById('banner-text');
const bannerButton = document.getElementById('banner-retry');

let current = null; // { dispose } of the view shown
let bannerKind = null;

// The line every view reports its progress on (read out by screen readers).
function status(text) {
  statusLine.textContent = text;
}

function showBanner(kind, text, buttonText, action) {
  bannerKind = kind;
  bannerText.textContent = text;
  bannerButton.textContent = buttonText;
  bannerButton.onclick = action;
  banner.dataset.kind = kind;
  banner.hidden = false;
}

function hideBanner() {
  bannerKind = null;
  banner.hidden = true;
}

onConnectionChange((kind, error) => {
  if (kind === 'login') {
    showBanner(
      'login',
      'The camera no longer accepts your login (it answered 401). Reload the page and log in again with the operator account.',
      'Reload and log in',
      () => location.reload(),
    );
  } else if (kind === 'connection') {
    if (bannerKind === 'login') return;
    showBanner(
      'connection',
      `Lost the connection to the camera (${error.message}). Check the network, then retry.`,
      'Retry',
      () => {
        hideBanner();
        show();
      },
    );
  } else if (kind === 'ok' && bannerKind === 'connection') {
    hideBanner();
  }
});

// Shows the view of the current hash, ending the one before.
function show() {
  if (current && current.dispose) current.dispose();
  current = null;
  const hash = location.hash || '#/';
  for (const { pattern, view } of routes) {
    const match = hash.match(pattern);
    if (!match) continue;
    const parameters = match.slice(1).map(Number);
    document.body.dataset.view = view.name;
    status('');
    current = view.render(main, parameters, { status, navigate });
    for (const link of document.querySelectorAll('header nav a'))
      link.toggleAttribute('aria-current', link.getAttribute('href') === (view.name === 'overview' ? '#/' : hash));
    return;
  }
  location.replace('#/');
}

function navigate(hash) {
  if (location.hash === hash) show();
  else location.hash = hash;
}

// A new view takes the focus, so that keyboards and screen readers start at its top.
window.addEventListener('hashchange', () => {
  show();
  main.focus({ preventScroll: false });
});
show();
