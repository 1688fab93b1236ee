// A second, independent ADB host for checking the simulated phone:
// @yume-chan/adb talks to it straight over TCP, authenticates with a key and
// runs shell commands. Prints one JSON object per line:
//   {"banner": {...}}                       after the handshake
//   {"command", "stdout", "stderr", "exitCode"}   per command (shell protocol)
//   {"command", "output"}                   per command when the phone lacks shell_v2
//   {"error": "..."}                        on failure (exit code 1)
// usage: node peer.mjs --port P [--key KEY.pem] [--timeout MS] [--raw] COMMAND...
// Without --key a fresh RSA key is made for this run. --raw uses the
// no-protocol service (exec:) even when the phone has shell_v2.

import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";

import { Adb, AdbDaemonTransport, AdbPacket, AdbPacketSerializeStream } from "@yume-chan/adb";
import {
    Consumable,
    PushReadableStream,
    StructDeserializeStream,
    pipeFrom,
} from "@yume-chan/stream-extra";

function parseArgs(argv) {
    const opts = { port: 0, key: null, timeout: 20000, raw: false, commands: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        if (a === "--port") opts.port = Number(argv[++i]);
        else if (a === "--key") opts.key = argv[++i];
        else if (a === "--timeout") opts.timeout = Number(argv[++i]);
        else if (a === "--raw") opts.raw = true;
        else opts.commands.push(a);
    }
    return opts;
}

function print(obj) {
    process.stdout.write(JSON.stringify(obj) + "\n");
}

function loadKey(path) {
    let key;
    if (path) {
        key = crypto.createPrivateKey(fs.readFileSync(path));
    } else {
        key = crypto.generateKeyPairSync("rsa", { modulusLength: 2048, publicExponent: 65537 })
            .privateKey;
    }
    return new Uint8Array(key.export({ type: "pkcs8", format: "der" }));
}

function connect(port) {
    return new Promise((resolve, reject) => {
        const socket = net.connect({ host: "127.0.0.1", port });
        socket.once("connect", () => resolve(socket));
        socket.once("error", reject);
    });
}

function wrap(socket) {
    const readable = new PushReadableStream((controller) => {
        socket.on("data", async (data) => {
            socket.pause();
            await controller.enqueue(new Uint8Array(data));
            socket.resume();
        });
        socket.on("end", () => {
            try {
                controller.close();
            } catch {}
        });
        socket.on("error", (e) => {
            try {
                controller.error(e);
            } catch {}
        });
    });
    const writable = new Consumable.WritableStream({
        write(chunk) {
            return new Promise((resolve, reject) =>
                socket.write(chunk, (e) => (e ? reject(e) : resolve())),
            );
        },
        close() {
            socket.end();
        },
    });
    return {
        readable: readable.pipeThrough(new StructDeserializeStream(AdbPacket)),
        writable: pipeFrom(writable, new AdbPacketSerializeStream()),
    };
}

async function main() {
    const opts = parseArgs(process.argv.slice(2));
    const timer = setTimeout(() => {
        print({ error: `timed out after ${opts.timeout} ms` });
        process.exit(124);
    }, opts.timeout);
    const der = loadKey(opts.key);
    const credentialStore = {
        generateKey: () => ({ buffer: der, name: "peer@test" }),
        iterateKeys: function* () {
            yield { buffer: der, name: "peer@test" };
        },
    };
    const socket = await connect(opts.port);
    const transport = await AdbDaemonTransport.authenticate({
        serial: `127.0.0.1:${opts.port}`,
        connection: wrap(socket),
        credentialStore,
    });
    const adb = new Adb(transport);
    print({
        banner: {
            product: adb.banner.product,
            model: adb.banner.model,
            device: adb.banner.device,
            features: adb.banner.features,
        },
    });
    for (const command of opts.commands) {
        const shell = opts.raw ? undefined : adb.subprocess.shellProtocol;
        if (shell) {
            const r = await shell.spawnWaitText(command);
            print({ command, stdout: r.stdout, stderr: r.stderr, exitCode: r.exitCode });
        } else {
            const output = await adb.subprocess.noneProtocol.spawnWaitText(command);
            print({ command, output });
        }
    }
    clearTimeout(timer);
    await adb.close();
    socket.destroy();
    process.exit(0);
}

main().catch((e) => {
    print({ error: String(e && e.stack ? e.stack : e) });
    process.exit(1);
});
