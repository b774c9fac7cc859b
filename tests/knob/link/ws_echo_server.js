// A knob's WebSocket side for the client's tests: node's ws library on 127.0.0.1 (or the
// address given as its argument) at /knob. It prints its port, echoes binary messages, pings on "ping-me" and reports the
// pong it gets back, closes on "close-me", and prints the code of the client's close
// answer (1005 for an empty one).
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: process.argv[2] || '127.0.0.1', port: 0, path: '/knob' });
server.on('listening', () => { console.log(server.address().port); });
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => {
    const text = data.toString();
    if (text === 'ping-me')
      socket.ping(Buffer.from('knob-ping'));
    else if (text === 'close-me')
      socket.close(1000);
    else
      socket.send(data, { binary: isBinary });
  });
  socket.on('close', (code) => { console.log('closed ' + code); });
  socket.on('pong', (data) => { socket.send(Buffer.concat([Buffer.from('pong:'), data]), { binary: true }); });
});
