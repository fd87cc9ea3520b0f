'use strict';

let connected = false;
const MAX_TAS_ROWS = 200;

const statusDot = document.getElementById('status-dot');
const statusText = document.getElementById('status-text');

function showConnection(isConnected, symbol) {
  connected = isConnected;
  statusDot.className = isConnected ? 'connected' : 'disconnected';
  statusText.textContent = isConnected ? `Connected: ${symbol}` : 'Disconnected';
}

window.tarnwick.listen('connection-status', (e) => showConnection(e.payload.connected, e.payload.symbol));

window.tarnwick.invoke('get_state').then(
  (state) => showConnection(state.connected, state.symbol),
  (err) => console.error('get_state failed:', err));
