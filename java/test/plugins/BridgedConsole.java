// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * One console machine of the bridged-network test (tests/netns/bridgedSubscriptionTest.sh), run
 * inside its own namespace: logs in to the host, starts the listener and the callback thread,
 * subscribes, and then follows the test's steps through files in a shared directory.
 *
 * <pre>
 * BridgedConsole DIR NAME HOST PORT USER HOST_NAME ALERTS UNSUBSCRIBE
 * </pre>
 *
 * The password comes from CIMPLUGIN_PASSWORD. Writes DIR/NAME.subscribed ("login L retVal R"),
 * waits for DIR/sent (the alerts were sent), waits up to a minute for ALERTS records, writes
 * DIR/NAME.alerts (one filter name per record received), and when UNSUBSCRIBE is "yes"
 * unsubscribes and writes DIR/NAME.unsubscribed ("retVal R"). Exit 0 when it got that far.
 */
public final class BridgedConsole {
    private BridgedConsole() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 8) {
            System.err.println("usage: BridgedConsole DIR NAME HOST PORT USER HOST_NAME ALERTS UNSUBSCRIBE");
            System.exit(2);
        }
        Path dir = Paths.get(args[0]);
        String name = args[1];
        String host = args[2];
        String port = args[3];
        String user = args[4];
        String hostName = args[5];
        int alerts = Integer.parseInt(args[6]);
        boolean unsubscribe = args[7].equals("yes");
        char[] password = System.getenv("CIMPLUGIN_PASSWORD").toCharArray();

        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
        plugin.setEventListener(records::add);
        int login = plugin.authenticateUser(RequestBuffers.loginBlock(host, port, user, password, hostName));
        if (!plugin.initCIMPlugin()) {
            throw new IllegalStateException("initCIMPlugin failed");
        }
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.start();
        plugin.startIndicationListener();
        try {
            int subscribed = command(plugin, host, port, user, password, 1);
            report(dir, name + ".subscribed", "login " + login + " retVal " + subscribed + "\n");

            Path sent = dir.resolve("sent");
            while (!Files.exists(sent)) {
                Thread.sleep(50);
            }
            List<String> filters = new ArrayList<>();
            long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
            while (filters.size() < alerts && System.nanoTime() < deadline) {
                byte[] record = records.poll(100, TimeUnit.MILLISECONDS);
                if (record != null) {
                    filters.add(new EventRecord(record).filterName);
                }
            }
            report(dir, name + ".alerts", filters.isEmpty() ? "" : String.join("\n", filters) + "\n");

            if (unsubscribe) {
                int unsubscribed = command(plugin, host, port, user, password, 2);
                report(dir, name + ".unsubscribed", "retVal " + unsubscribed + "\n");
            }
        } finally {
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.MINUTES.toMillis(1));
        }
    }

    /** Sends the subscribe (1) or unsubscribe (2) request; returns the retVal it leaves. */
    private static int command(
        CIMPlugin plugin, String host, String port, String user, char[] password, int cmd) {
        byte[] request = RequestBuffers.commandRequest(
            host, port, user, password, RequestBuffers.commandRecord(0, cmd, 0, 0), new byte[16]);
        ByteBuffer.wrap(request)
            .order(ByteOrder.LITTLE_ENDIAN)
            .putInt(RequestBuffers.OFF_RET_VAL, 0x5A5A5A5A);
        plugin.processPXPassthroughCommand(request);
        return RequestBuffers.retVal(request);
    }

    /** Writes the file whole under its final name, so that a reader never sees half of it. */
    private static void report(Path dir, String file, String text) throws IOException {
        Path part = dir.resolve(file + ".part");
        Files.write(part, text.getBytes(StandardCharsets.UTF_8));
        Files.move(part, dir.resolve(file), StandardCopyOption.ATOMIC_MOVE);
    }
}
