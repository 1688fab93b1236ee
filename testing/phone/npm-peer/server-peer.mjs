// A client of an adb server that we did not write: @yume-chan/adb's AdbServerClient over
// @yume-chan/adb-server-node-tcp. Against the server on 127.0.0.1:PORT it reads the version,
// starts a device tracker, lists the phones, asks for SERIAL's state, runs a shell command
// through the server, disconnects SERIAL and waits for the tracker to see it go. Prints one
// JSON object per line; {"error": "..."} and exit code 1 on failure.
// usage: node server-peer.mjs --port P --serial S --command CMD

import { AdbServerClient } from "@yume-chan/adb";
import { AdbServerNodeTcpConnector } from "@yume-chan/adb-server-node-tcp";

function print(obj) {
    process.stdout.write(
        JSON.stringify(obj, (_, v) => (typeof v === "bigint" ? Number(v) : v)) + "\n");
}

const opts = { port: 0, serial: "", command: "echo hi" };
for (let i = 2; i < process.argv.length; ++i) {
    const a = process.argv[i];
    if (a === "--port") opts.port = Number(process.argv[++i]);
    else if (a === "--serial") opts.serial = process.argv[++i];
    else if (a === "--command") opts.command = process.argv[++i];
}

const timer = setTimeout(() => {
    print({ error: "timed out" });
    process.exit(1);
}, 30000);

try {
    const client = new AdbServerClient(
        new AdbServerNodeTcpConnector({ host: "127.0.0.1", port: opts.port }));
    print({ version: await client.getVersion() });

    const observer = await client.trackDevices();
    print({ tracked: observer.current.map((d) => ({ serial: d.serial, state: d.state })) });

    const devices = await client.getDevices();
    print({ devices: devices.map((d) => ({ serial: d.serial, state: d.state, model: d.model,
                                           transportId: d.transportId })) });

    const stream = await client.createConnection(`host-serial:${opts.serial}:get-state`);
    print({ state: await stream.readString() });
    await stream.dispose();

    const adb = await client.createAdb({ serial: opts.serial });
    const r = await adb.subprocess.shellProtocol.spawnWaitText(opts.command);
    print({ stdout: r.stdout, stderr: r.stderr, exitCode: r.exitCode });
    await adb.close();

    const gone = new Promise((resolve) => {
        observer.onDeviceRemove((removed) => resolve(removed.map((d) => d.serial)));
    });
    await client.wireless.disconnect(opts.serial);
    print({ removed: await gone });
    await observer.stop();
    clearTimeout(timer);
    process.exit(0);
} catch (e) {
    print({ error: String(e && e.stack ? e.stack : e) });
    process.exit(1);
}
