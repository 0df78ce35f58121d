// The network node's tests' senders from the npm registry, one command per
// library. Every command sends a bounded number of packets at a fixed
// interval to the address it is given and ends by itself.
//
//   node senders.js sacn   DEST UNIVERSE PRIORITY SLOTS COUNT INTERVAL_MS
//   node senders.js e131   DEST UNIVERSE PRIORITY SLOTS COUNT INTERVAL_MS [terminate]
//   node senders.js artnet DEST UNIVERSE SLOTS
//
// DEST is an address, or "multicast@ADDRESS" for the universe's group sent
// from the interface with ADDRESS. SLOTS are decimal values joined by ','.
'use strict';

const maxPackets = 2000;

function slots(text) {
  return text.split(',').map((v) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 0 || n > 255) throw new Error('bad slot value ' + v);
    return n;
  });
}

function bounded(count, interval) {
  const n = Number(count), ms = Number(interval);
  if (!(n >= 1 && n <= maxPackets && ms >= 1 && ms <= 1000)) throw new Error('count 1..' + maxPackets + ', interval 1..1000 ms');
  return [n, ms];
}

// Each sender its own CID, or the node would take them for one source
// (and a sender run again soon after for one whose sequence went back).
function cid(library, priority, universe) {
  const name = Buffer.from((library + '-p' + priority + '-u' + universe).padEnd(12, '.').slice(0, 12));
  return Buffer.concat([name, require('crypto').randomBytes(4)]);
}

function multicastFrom(dest) {
  return dest.startsWith('multicast@') ? dest.slice('multicast@'.length) : null;
}

// Calls send(i) count times, interval apart, then done().
function repeat(count, interval, send, done) {
  let i = 0;
  const timer = setInterval(() => {
    if (i === count) {
      clearInterval(timer);
      done();
      return;
    }
    send(i++);
  }, interval);
}

function sacn(dest, universe, priority, values, count, interval) {
  const { Sender } = require('sacn');
  const [n, ms] = bounded(count, interval);
  const from = multicastFrom(dest);
  const sender = new Sender({
    universe: Number(universe),
    iface: from || undefined,
    useUnicastDestination: from ? undefined : dest,
    defaultPacketOptions: {
      sourceName: 'sacn p' + priority, priority: Number(priority), useRawDmxValues: true,
      cid: cid('sacn', priority, universe),
    },
  });
  const payload = {};
  slots(values).forEach((v, i) => { payload[i + 1] = v; });
  repeat(n, ms, () => sender.send({ payload }).catch((e) => { console.error(e); process.exitCode = 1; }),
    () => sender.close());
}

function e131(dest, universe, priority, values, count, interval, terminate) {
  const lib = require('e131');
  const [n, ms] = bounded(count, interval);
  const from = multicastFrom(dest);
  const client = new lib.Client(from ? Number(universe) : dest);
  if (from) client._socket.bind(0, () => client._socket.setMulticastInterface(from));
  const data = slots(values);
  const packet = client.createPacket(data.length);
  packet.setCID(cid('e131', priority, universe));
  packet.setSourceName('e131 p' + priority);
  packet.setUniverse(Number(universe));
  packet.setPriority(Number(priority));
  Buffer.from(data).copy(packet.getSlotsData());
  // Senders end a stream with three packets that carry the option.
  const total = n + (terminate === 'terminate' ? 3 : 0);
  repeat(total, ms, (i) => {
    if (i === n) packet.setOption(packet.Options.TERMINATED, true);
    client.send(packet);
  }, () => client._socket.close());
}

function artnet(dest, universe, values) {
  // The library throttles to about 40 packets a second and refreshes
  // unchanged data every few seconds until closed: send twice, then close.
  const node = require('artnet')({ host: dest, sendAll: false, refresh: 1000 });
  const data = slots(values);
  node.set(Number(universe), 1, data);
  setTimeout(() => node.set(Number(universe), 1, data), 100);
  setTimeout(() => node.close(), 300);
}

const [command, ...args] = process.argv.slice(2);
const commands = { sacn, e131, artnet };
if (!commands[command]) {
  console.error('senders.js: unknown command ' + command);
  process.exit(2);
}
// A hard stop whatever a library does with its timers.
setTimeout(() => { console.error('senders.js: ' + command + ' still running after 60 s'); process.exit(1); }, 60000).unref();
commands[command](...args);
