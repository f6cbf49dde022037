// SPDX-License-Identifier: Apache-2.0
package plugins.demo;

import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import plugins.CIMPlugin;

/**
 * The console's whole flow against the managed-host simulator, as a readable transcript:
 * discovery, login, controllers, one command through each relay, alerts (and one from a machine
 * the console does not manage, refused), unsubscribe, stop.
 * Started by scripts/demo.sh inside a network namespace of its own.
 */
public final class Demo {
    // Layout of the request buffers (little-endian, packed).
    private static final int OFF_IP = 4, OFF_PORT = 36, OFF_USER = 40, OFF_PASSWORD = 296, OFF_HOSTNAME = 552;
    private static final int LOGIN_BLOCK = 808;
    private static final int OFF_RETVAL = 552, OFF_CMD = 556, OFF_DATA = 596;
    private static final int EVENT_RECORD = 324;
    // Event time stamps count seconds from this instant.
    private static final Instant BASE_TIME = Instant.parse("2000-01-01T00:00:00Z");

    private final int controlPort;
    private final String password;
    private final CountDownLatch alerts = new CountDownLatch(3);
    private final AtomicInteger received = new AtomicInteger();
    /** The simulator's whole last control answer. */
    private String lastAnswer = "";

    /** Receives each event record on the parked callback thread. */
    private final class DemoPlugin extends CIMPlugin {
        @Override
        public int pluginCallback(byte[] event) {
            printEvent(event);
            received.incrementAndGet();
            alerts.countDown();
            return 0;
        }
    }

    private Demo(int controlPort, String password) {
        this.controlPort = controlPort;
        this.password = password;
    }

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("cimplugin.lib"));
        String password = System.getenv().getOrDefault("CIMPLUGIN_PASSWORD", "secret");
        new Demo(Integer.parseInt(args[0]), password).run();
    }

    private void run() throws Exception {
        DemoPlugin plugin = new DemoPlugin();

        step("1. Discover CIM servers that advertise \"QOR Support\" (SLP)");
        for (String url : plugin.discoverCIMOMs()) say("found " + url);

        step("2. Log in to esx1 (127.0.0.1:5989) as admin");
        int login = plugin.authenticateUser(loginBlock("127.0.0.1", "5989", "admin", password, "cimtest"));
        say("authenticateUser = " + login + (login == 0 ? " (logged in)" : " (failed)"));
        if (login != 0) throw new IllegalStateException("login failed");

        step("3. List the controllers");
        for (String name : plugin.getControllerNames()) say("controller \"" + name + "\"");

        step("4. Park a Java thread for alerts and start the indication listener on port 5990");
        say("initCIMPlugin = " + plugin.initCIMPlugin());
        byte[] eventBuffer = new byte[EVENT_RECORD];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(eventBuffer), "cim-callback");
        callbackThread.start();
        plugin.startIndicationListener();

        step("5. Subscribe to controller alerts");
        showOutcome(plugin, command("127.0.0.1", "5989", 0, 1, 0, new byte[0]),
                "filter, handler and subscription created");

        step("6. A management command through the extended relay (InvokeCommandEx)");
        byte[] data = {1, 2, 3, 4, 5, 6, 7, 8};
        showCommand(plugin, command("127.0.0.1", "5989", 1, 5, 0, data), data.length);

        step("7. Ask the managed host (the simulator's esx1) to raise three alerts, and receive them");
        say("simulator: " + control("/alerts", "{\"count\": 3, \"server\": \"esx1\"}"));
        if (!alerts.await(30, TimeUnit.SECONDS)) say("not all alerts arrived in 30 s");

        step("8. The same alert from a machine this console does not manage (127.0.0.9) is refused");
        int before = received.get();
        String answer = control("/alerts", "{\"count\": 1, \"server\": \"esx1\", \"source\": \"127.0.0.9\","
                + " \"destination\": \"http://127.0.0.1:5990/test\"}");
        say("simulator: " + answer + (lastAnswer.contains("\"cim_errors\": {\"2\": 1}")
                ? ", answered with CIM error 2 (CIM_ERR_ACCESS_DENIED)" : ""));
        say("pluginCallback received " + (received.get() - before) + " alerts from it");

        step("9. Unsubscribe");
        showOutcome(plugin, command("127.0.0.1", "5989", 0, 2, 0, new byte[0]),
                "filter, handler and subscription deleted");

        step("10. Log in to esx2 (127.0.0.2:5989), whose command service has no InvokeCommandEx");
        login = plugin.authenticateUser(loginBlock("127.0.0.2", "5989", "admin", password, "cimtest"));
        say("authenticateUser = " + login);

        step("11. A management command through the classic relay (command instance + InvokeCommand)");
        byte[] pdData = {0x10, 0x20, 0x30, 0x40};
        byte[] request = command("127.0.0.2", "5989", 2, 3, 0, pdData);
        ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).putShort(OFF_CMD + 8, (short) 7);
        showCommand(plugin, request, pdData.length);

        step("12. Stop the listener and the callback thread");
        plugin.stopIndicationListener();
        CIMPlugin.stopCallbackThread();
        callbackThread.join(10000);
        say("callback thread " + (callbackThread.isAlive() ? "still running" : "returned"));
        say("heartbeat = " + plugin.checkHeartBeat(new byte[4]));
        step("Done");
    }

    private static byte[] loginBlock(String ip, String port, String user, String password, String hostName) {
        byte[] b = new byte[LOGIN_BLOCK];
        put(b, OFF_IP, 32, ip);
        put(b, OFF_PORT, 4, port);
        put(b, OFF_USER, 256, user);
        put(b, OFF_PASSWORD, 256, password);
        put(b, OFF_HOSTNAME, 256, hostName);
        return b;
    }

    /** A CIMJNICmdParam with the given command record header and data area. */
    private byte[] command(String ip, String port, int cmdType, int cmd, int ctrlId, byte[] data) {
        byte[] b = new byte[OFF_DATA + Math.max(data.length, 1)];
        put(b, OFF_IP, 32, ip);
        put(b, OFF_PORT, 4, port);
        put(b, OFF_USER, 256, "admin");
        put(b, OFF_PASSWORD, 256, password);
        ByteBuffer bb = ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
        bb.putInt(OFF_RETVAL, 0xDEADBEEF);
        b[OFF_CMD] = (byte) cmdType;
        b[OFF_CMD + 1] = (byte) cmd;
        bb.putInt(OFF_CMD + 4, ctrlId);
        bb.putInt(OFF_CMD + 28, data.length);
        System.arraycopy(data, 0, b, OFF_DATA, data.length);
        return b;
    }

    private static void showCommand(CIMPlugin plugin, byte[] request, int dataSize) {
        say("sent      cmdType " + (request[OFF_CMD] & 0xFF) + ", cmd " + (request[OFF_CMD + 1] & 0xFF)
                + ", data " + hex(request, OFF_DATA, dataSize));
        plugin.processPXPassthroughCommand(request);
        int retVal = ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).getInt(OFF_RETVAL);
        say("answered  retVal " + retVal + ", data " + hex(request, OFF_DATA, dataSize));
    }

    /** Runs a subscribe or unsubscribe command and says what its retVal reports (README: the retVal table). */
    private static void showOutcome(CIMPlugin plugin, byte[] request, String success) {
        plugin.processPXPassthroughCommand(request);
        int retVal = ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).getInt(OFF_RETVAL);
        say("retVal " + retVal + (retVal == 0 ? ": " + success : ": failed (see the retVal table in the README)"));
    }

    private static void printEvent(byte[] e) {
        ByteBuffer bb = ByteBuffer.wrap(e).order(ByteOrder.LITTLE_ENDIAN);
        say("alert     seq " + Integer.toUnsignedString(bb.getInt(68)) + ", code " + Integer.toUnsignedString(bb.getInt(76))
                + ", controller " + Integer.toUnsignedString(bb.getInt(60)) + ", locale " + (bb.getShort(80) & 0xFFFF)
                + ", argType " + (e[84] & 0xFF) + ", raised " + BASE_TIME.plusSeconds(Integer.toUnsignedLong(bb.getInt(72)))
                + ", non-persistent " + ((e[58] & 1) != 0));
        say("          from system \"" + text(e, 40, 16) + "\" via filter \"" + text(e, 0, 40) + "\": \""
                + text(e, 196, 128) + "\", args " + hex(e, 100, 8) + "...");
    }

    private String control(String path, String json) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL("http://127.0.0.1:" + controlPort + path).openConnection();
        c.setRequestMethod("POST");
        c.setDoOutput(true);
        c.setRequestProperty("Content-Type", "application/json");
        try (OutputStream out = c.getOutputStream()) {
            out.write(json.getBytes(StandardCharsets.UTF_8));
        }
        String answer = new String(c.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        lastAnswer = answer;
        int cut = answer.indexOf(", \"results\"");
        return (cut > 0 ? answer.substring(0, cut) + "}" : answer).trim();
    }

    private static void put(byte[] b, int off, int width, String s) {
        byte[] t = s.getBytes(StandardCharsets.UTF_8);
        System.arraycopy(t, 0, b, off, Math.min(t.length, width));
    }

    private static String text(byte[] b, int off, int width) {
        int end = off;
        while (end < off + width && b[end] != 0) end++;
        return new String(b, off, end - off, StandardCharsets.UTF_8);
    }

    private static String hex(byte[] b, int off, int n) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < n && off + i < b.length; i++) s.append(String.format("%02x ", b[off + i] & 0xFF));
        return s.toString().trim();
    }

    private static void step(String title) {
        System.out.println();
        System.out.println("== " + title);
        System.out.flush();
    }

    private static void say(String line) {
        System.out.println("   " + line);
        System.out.flush();
    }
}
