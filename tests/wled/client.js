// npm's wled-client driving the node, one command a run; each run ends by
// itself within its bound.
//
//   node client.js init    HOST
//   node client.js do      HOST ACTION [ARGS...]   color R G B | brightness N | effect ID SPEED
//                                                 | on | off | brightness-json N
//   node client.js watch   HOST BRIGHTNESS         until a pushed state has it
//   node client.js request HOST METHOD PATH [BODY]
'use strict';

const { WLEDClient } = require('wled-client');

const bound = setTimeout(() => {
  console.log('timeout');
  process.exit(3);
}, 20000);

function say(object) {
  console.log(JSON.stringify(object));
}

async function connected(host) {
  const [address, port] = host.split(':');
  const client = new WLEDClient({ host: address, port: port ? Number(port) : undefined, websocket: { reconnect: false } });
  const transports = [];
  client.on('success', ({ transport }) => transports.push(transport));
  await client.isReady;
  return { client, transports };
}

async function act(client, action, args) {
  const n = args.map(Number);
  switch (action) {
    case 'color': return client.setColor(n);
    case 'brightness': return client.setBrightness(n[0]);
    case 'brightness-json': return client.setBrightness(n[0], { method: 'json' });
    case 'effect':
      await client.setEffect(n[0]);
      return client.setEffectSpeed(n[1]);
    case 'on': return client.turnOn();
    case 'off': return client.turnOff();
    default: throw new Error('unknown action ' + action);
  }
}

async function main() {
  const [command, host, ...rest] = process.argv.slice(2);
  if (command === 'request') {
    const [method, path, body] = rest;
    const r = await fetch('http://' + host + path, {
      method, body, headers: body ? { 'Content-Type': 'application/json' } : {},
    });
    say({ status: r.status, body: await r.text() });
    return;
  }
  const { client, transports } = await connected(host);
  if (command === 'init') {
    say({ transports, brand: client.info.brand, version: client.info.version, on: client.state.on,
          effects: client.effects, segments: client.state.segments.length, leds: client.info.leds.count });
  } else if (command === 'do') {
    try {
      await act(client, rest[0], rest.slice(1));
      say({ done: rest[0] });
    } catch (e) {
      say({ refused: rest[0] });
    }
  } else if (command === 'watch') {
    const wanted = Number(rest[0]);
    await new Promise((resolve) => {
      client.on('update:state', (state) => {
        if (state.brightness === wanted) resolve();
      });
      say({ watching: true });
    });
    say({ seen: wanted });
  } else {
    throw new Error('unknown command ' + command);
  }
  client.disconnect();
}

main().then(() => {
  clearTimeout(bound);
  // The socket's close may linger: the run ends here.
  process.exit(0);
}, (e) => {
  console.log('error: ' + (e && (e.stack || e.status || e)));
  process.exit(1);
});
