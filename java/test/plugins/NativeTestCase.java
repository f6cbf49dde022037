// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.BlockingQueue;

import org.junit.BeforeClass;

/**
 * Base of the JVM tests: loads the built library (system property cimplugin.lib) once per JVM and
 * reads back what the native side wrote on standard output (the file named by cimplugin.stdout,
 * to which test/run-junit.sh sends the JVM's standard output). The working directory holds the
 * client certificate files. Each test class runs in a JVM of its own, so the library's
 * process-wide state (a stopped callback thread stays stopped) lasts only for that class.
 */
public abstract class NativeTestCase {

    protected static CIMPlugin plugin;

    @BeforeClass
    public static void loadPlugin() {
        if (plugin == null) {
            CIMPlugin.loadLibrary();
            plugin = new CIMPlugin();
        }
    }

    /**
     * Delivers the alerts the listener receives into records: initCIMPlugin, a thread parked in
     * startCallbackThread, the listener on port 5990. Returns that thread; it ends once
     * stopCallbackThread is called.
     */
    protected static Thread startDelivery(BlockingQueue<byte[]> records) {
        plugin.setEventListener(records::add);
        assertTrue(plugin.initCIMPlugin());
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.start();
        plugin.startIndicationListener();
        return callbackThread;
    }

    /** A mark in the output, for {@link #outputSince}. */
    protected static long outputMark() throws IOException {
        System.out.flush();
        Path file = stdoutFile();
        return file == null ? 0 : Files.size(file);
    }

    /** What was written to standard output since the mark ("" when the output is not captured). */
    protected static String outputSince(long mark) throws IOException {
        System.out.flush();
        Path file = stdoutFile();
        if (file == null) {
            return "";
        }
        byte[] all = Files.readAllBytes(file);
        int from = (int) Math.min(mark, all.length);
        return new String(all, from, all.length - from, StandardCharsets.UTF_8);
    }

    protected static boolean outputCaptured() {
        return stdoutFile() != null;
    }

    private static Path stdoutFile() {
        String name = System.getProperty("cimplugin.stdout");
        return name == null || name.isEmpty() ? null : Paths.get(name);
    }
}
