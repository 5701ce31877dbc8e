// Reads the page inside a real WebKitGTK window: the window's web process
// serves WebKit's remote inspector on a loopback port when the program runs
// with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT (set by the test only).
// A small WebSocket client of its own (node 18 has none) speaks the
// inspector protocol to the page target: the test evaluates expressions in
// the page to see what it shows; the pilot's input still comes through X.
//
//   const page = await connectInspector(port);
//   const title = await page.evaluate("document.title");
//   page.close();
import { get, request } from "node:http";
import { randomBytes } from "node:crypto";

// The first page target's socket path from the inspector's target list, or "".
async function targetPath(port) {
  const html = await new Promise((resolve, reject) => {
    get({ host: "127.0.0.1", port, path: "/" }, (answer) => {
      let body = "";
      answer.setEncoding("utf8");
      answer.on("data", (chunk) => { body += chunk; });
      answer.on("end", () => resolve(body));
    }).on("error", reject);
  });
  return /\/socket\/\d+\/\d+\/WebPage/.exec(html)?.[0] || "";
}

// A WebSocket (RFC 6455) client for text messages: the frames it sends are
// masked, the server's are read whole, pings are answered.
function openSocket(port, path) {
  return new Promise((resolve, reject) => {
    const upgrade = request({
      host: "127.0.0.1", port, path,
      headers: {
        Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      },
    });
    upgrade.on("error", reject);
    upgrade.on("response", (answer) => reject(new Error(`inspector socket: HTTP ${answer.statusCode}`)));
    upgrade.on("upgrade", (_, socket, head) => {
      const listeners = [];
      let buffered = head;
      let message = [];
      const frame = (opcode, payload) => {
        const mask = randomBytes(4);
        const length = payload.length;
        const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
          : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
            : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => {
              const size = Buffer.alloc(8);
              size.writeBigUInt64BE(BigInt(length));
              return size;
            })()]);
        const masked = Buffer.from(payload);
        for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
        socket.write(Buffer.concat([header, mask, masked]));
      };
      const drain = () => {
        for (;;) {
          if (buffered.length < 2) return;
          const opcode = buffered[0] & 0x0f;
          const final = (buffered[0] & 0x80) !== 0;
          let length = buffered[1] & 0x7f;
          let at = 2;
          if (length === 126) {
            if (buffered.length < 4) return;
            length = buffered.readUInt16BE(2);
            at = 4;
          } else if (length === 127) {
            if (buffered.length < 10) return;
            length = Number(buffered.readBigUInt64BE(2));
            at = 10;
          }
          if (buffered.length < at + length) return;
          const payload = buffered.subarray(at, at + length);
          buffered = buffered.subarray(at + length);
          if (opcode === 0x9) frame(0xa, payload);
          else if (opcode === 0x8) socket.end();
          else if (opcode === 0x1 || opcode === 0x0) {
            message.push(payload);
            if (final) {
              const text = Buffer.concat(message).toString("utf8");
              message = [];
              for (const listener of listeners) listener(text);
            }
          }
        }
      };
      socket.on("data", (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        drain();
      });
      resolve({
        send: (text) => frame(0x1, Buffer.from(text, "utf8")),
        onMessage: (listener) => listeners.push(listener),
        close: () => socket.destroy(),
      });
      drain();
    });
    upgrade.end();
  });
}

// Connects to the window's page once the inspector lists it (up to `limitMs`).
export async function connectInspector(port, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  // The page's own target comes and goes with its web process (a navigation
  // may start a new one); commands go to the latest. A socket opened while
  // the window's first page is still being made may never hear of a target:
  // then it is opened again.
  let socket = null;
  let target = "";
  let nextID = 1;
  const pending = new Map();
  const attach = async () => {
    for (;;) {
      const path = await targetPath(port).catch(() => "");
      if (path) {
        if (socket) socket.close();
        target = "";
        socket = await openSocket(port, path);
        if (process.env.TAVIK_INSPECTOR_TRACE) console.log("# inspector: connected to", path);
        socket.onMessage(onMessage);
        const heard = Date.now() + 5000;
        while (!target && Date.now() < heard) await new Promise((resolve) => setTimeout(resolve, 100));
        if (target) return;
      }
      if (Date.now() > deadline) throw new Error(`no inspectable page on 127.0.0.1:${port}`);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  };
  const onMessage = (text) => {
    const message = JSON.parse(text);
    if (process.env.TAVIK_INSPECTOR_TRACE) console.log("# inspector:", text.slice(0, 300));
    // A navigation that moves the page to a new web process announces the
    // new target as provisional and commits it once the page has moved.
    if (message.method === "Target.targetCreated" && !message.params.targetInfo.isProvisional) {
      target = message.params.targetInfo.targetId;
    } else if (message.method === "Target.didCommitProvisionalTarget") {
      target = message.params.newTargetId;
    } else if (message.method === "Target.targetDestroyed" && message.params.targetId === target) target = "";
    else if (message.method === "Target.dispatchMessageFromTarget") {
      const inner = JSON.parse(message.params.message);
      const waiting = pending.get(inner.id);
      if (waiting) {
        pending.delete(inner.id);
        waiting(inner);
      }
    }
  };
  await attach();
  const command = (method, params) => new Promise((resolve, reject) => {
    if (!target) {
      reject(new Error("the page has no inspector target right now"));
      return;
    }
    const id = nextID++;
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${method} got no answer`));
    }, 10000);
    pending.set(id, (answer) => {
      clearTimeout(timer);
      resolve(answer);
    });
    socket.send(JSON.stringify({ id: nextID++, method: "Target.sendMessageToTarget",
      params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
  });
  return {
    // The value of a JavaScript expression in the page (JSON values only).
    async evaluate(expression) {
      const answer = await command("Runtime.evaluate", { expression, returnByValue: true });
      if (answer.error) throw new Error(`evaluate: ${answer.error.message}`);
      if (answer.result.wasThrown) throw new Error(`evaluate threw: ${JSON.stringify(answer.result.result)}`);
      return answer.result.result.value;
    },
    // Waits until the expression is truthy in the page; gives its value.
    async waitFor(expression, limit = 30000) {
      const until = Date.now() + limit;
      let failure = "";
      for (;;) {
        const value = await this.evaluate(expression).catch((error) => {
          failure = ` (last try: ${error.message})`;
          return undefined;
        });
        if (value) return value;
        if (Date.now() > until) throw new Error(`the page never showed: ${expression}${failure}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    },
    close: () => socket && socket.close(),
  };
}
