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

// Every page target's socket path in the inspector's target list.
async function targetPaths(port) {
  const html = await new Promise((resolve, reject) => {
    get({ host: "127.0.0.1", port, path: "/" }, (answer) => {
      let body = "";
      answer.setEncoding("utf8");
      answer.on("data", (chunk) => { body += chunk; });
      answer.on("end", () => resolve(body));
    }).on("error", reject);
  });
  return [...html.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)].map((match) => match[0]);
}

// A WebSocket (RFC 6455) client for text messages: the frames it sends are
// masked, the server's are read whole, pings are answered. `onMessage` hears
// every message from the first (even one that came with the handshake);
// `onEnd` hears once that the socket is gone, whichever side ended it.
function openSocket(port, path, { onMessage, onEnd }) {
  return new Promise((resolve, reject) => {
    const upgrade = request({
      host: "127.0.0.1", port, path,
      headers: {
        Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      },
    });
    upgrade.on("error", reject);
    upgrade.on("response", (answer) => {
      answer.resume();
      reject(new Error(`inspector socket: HTTP ${answer.statusCode}`));
    });
    upgrade.on("upgrade", (_, socket, head) => {
      let buffered = head;
      let message = [];
      let ended = false;
      const end = (why) => {
        if (ended) return;
        ended = true;
        socket.destroy();
        onEnd(why);
      };
      const frame = (opcode, payload) => {
        if (ended) return;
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
        while (!ended) {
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
          else if (opcode === 0x8) end(`closed by the inspector: ${payload.subarray(2).toString("utf8") || "no reason"}`);
          else if (opcode === 0x1 || opcode === 0x0) {
            message.push(payload);
            if (final) {
              const text = Buffer.concat(message).toString("utf8");
              message = [];
              onMessage(text);
            }
          }
        }
      };
      socket.on("data", (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        drain();
      });
      socket.on("error", (error) => end(error.message));
      socket.on("close", () => end("the connection ended"));
      resolve({
        send: (text) => frame(0x1, Buffer.from(text, "utf8")),
        close: () => end("closed by the test"),
      });
      drain();
    });
    upgrade.end();
  });
}

// Connects to the window's page once the inspector lists it and the page's
// target is announced on its socket; fails when that has not happened within
// `limitMs`.
//
// The page's own target comes and goes with its web process (a navigation
// may start a new one) and is announced on the socket; commands go to the
// latest. A socket is kept until the inspector ends it, which it does only
// when the listed page target is gone: a socket of the test's closed early
// and a new one on the same path would race in the inspector (the old one's
// late close takes the new one's place with it), so each listed path gets
// one socket, and a page that is listed anew gets a new path.
export async function connectInspector(port, limitMs = 120000) {
  const trace = process.env.TAVIK_INSPECTOR_TRACE ? (...words) => console.log("# inspector:", ...words) : () => {};
  // Sockets by listed path: { path, socket, target, end } (end says why it ended).
  const sockets = new Map();
  let current = null;
  let attached = null;
  let closed = false;
  let nextID = 1;
  const pending = new Map();
  // Wakes the attach loop when a socket hears something or ends.
  let wake = () => {};

  const heard = (entry, text) => {
    const message = JSON.parse(text);
    trace(entry.path, text.slice(0, 300));
    // A navigation that moves the page to a new web process announces the
    // new target as provisional and commits it once the page has moved.
    if (message.method === "Target.targetCreated" && !message.params.targetInfo.isProvisional) {
      entry.target = message.params.targetInfo.targetId;
    } else if (message.method === "Target.didCommitProvisionalTarget") {
      entry.target = message.params.newTargetId;
    } else if (message.method === "Target.targetDestroyed" && message.params.targetId === entry.target) {
      entry.target = "";
    } else if (message.method === "Target.dispatchMessageFromTarget" && entry === current) {
      const inner = JSON.parse(message.params.message);
      const waiting = pending.get(inner.id);
      if (waiting) {
        pending.delete(inner.id);
        waiting.resolve(inner);
      }
    }
    wake();
  };
  const ended = (entry, why) => {
    trace(entry.path, "ended:", why);
    entry.end = why;
    entry.target = "";
    if (entry === current) {
      current = null;
      for (const waiting of pending.values()) waiting.reject(new Error(`the page's inspector socket ended (${why})`));
      pending.clear();
      // The page listed anew; commands wait for it (or for its failure).
      if (!closed) {
        attached = attach();
        attached.catch(() => {});
      }
    }
    wake();
  };
  const open = async (path) => {
    const entry = { path, socket: null, target: "", end: "" };
    sockets.set(path, entry);
    try {
      entry.socket = await openSocket(port, path,
        { onMessage: (text) => heard(entry, text), onEnd: (why) => ended(entry, why) });
      trace("connected to", path);
    } catch (error) {
      // Refused before it was a socket: the inspector holds nothing of it, so
      // the path may be tried again.
      trace(path, "refused:", error.message);
      sockets.delete(path);
    }
  };
  const attach = async () => {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const found = [...sockets.values()].find((entry) => entry.target && !entry.end);
      if (found) {
        current = found;
        for (const entry of sockets.values()) if (entry !== found && !entry.end) entry.socket?.close();
        return;
      }
      if (Date.now() > deadline) {
        const tried = [...sockets.values()].map((entry) => `${entry.path}: ${entry.end || "open, no target announced"}`);
        throw new Error(`no inspectable page on 127.0.0.1:${port} within ${limitMs / 1000} s (${tried.join("; ") || "none listed"})`);
      }
      const paths = await targetPaths(port).catch(() => []);
      await Promise.all(paths.filter((path) => !sockets.has(path)).map(open));
      // A socket's news wakes this at once; the list is read again meanwhile
      // for a page listed anew.
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 250);
        wake = () => {
          clearTimeout(timer);
          wake = () => {};
          resolve();
        };
      });
    }
  };
  attached = attach();
  await attached;

  const command = async (method, params) => {
    await attached;
    if (!current?.target) throw new Error("the page has no inspector target right now");
    const { socket, target } = current;
    return new Promise((resolve, reject) => {
      const id = nextID++;
      // Only a page that stopped answering gets here: a busy one answers late.
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error(`${method} got no answer within 60 s`));
      }, 60000);
      pending.set(id, {
        resolve: (answer) => {
          clearTimeout(timer);
          resolve(answer);
        },
        reject: (error) => {
          clearTimeout(timer);
          reject(error);
        },
      });
      socket.send(JSON.stringify({ id: nextID++, method: "Target.sendMessageToTarget",
        params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
    });
  };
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
    close: () => {
      closed = true;
      for (const entry of sockets.values()) if (!entry.end) entry.socket?.close();
    },
  };
}
