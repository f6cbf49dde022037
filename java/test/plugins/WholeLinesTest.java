// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

import org.junit.Test;

/**
 * Through the JVM: the listener's threads and a console thread write at the same time, and
 * every message still comes out as one whole line of its own.
 */
@RunsInNetworkNamespace
public class WholeLinesTest extends NativeTestCase {

    private static final int ALERTS = 300;
    private static final String REFUSAL =
            "processPXPassthroughCommand: request buffer of 8 bytes is shorter than the 596-byte command header";

    @Test
    public void linesFromTheListenerAndAnEntryPointDoNotInterleave() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        Files.write(Paths.get("alert_senders"), "127.0.0.1\n".getBytes(StandardCharsets.US_ASCII));
        BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
        Thread callbackThread = startDelivery(records);
        long mark = outputMark();
        // A console thread writes a line per call while the alerts arrive.
        AtomicBoolean sending = new AtomicBoolean(true);
        int[] calls = {0};
        Thread console = new Thread(() -> {
            while (sending.get()) {
                plugin.processPXPassthroughCommand(new byte[8]);
                calls[0]++;
            }
        }, "console");
        try (HostSim sim = new HostSim("{}", false)) {
            console.start();
            Object answer = sim.control("POST", "/alerts", "{\"count\": " + ALERTS + ", \"connections\": 4, "
                    + "\"destination\": " + Json.quote("http://127.0.0.1:5990/test") + "}");
            assertEquals(answer.toString(), (long) ALERTS, ((Map<?, ?>) answer).get("ok"));
            for (int i = 0; i < ALERTS; i++) {
                assertNotNull("alert " + i + " did not reach pluginCallback", records.poll(2, TimeUnit.MINUTES));
            }
        } finally {
            sending.set(false);
            console.join();
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.MINUTES.toMillis(2));
        }
        assertFalse("startCallbackThread did not return", callbackThread.isAlive());

        int received = 0, systemNames = 0, refusals = 0;
        for (String line : outputSince(mark).split("\n", -1)) {
            if (line.equals("Received indication ")) {
                received++;
            } else if (line.equals("System Name is hostsim")) {
                systemNames++;
            } else if (line.equals(REFUSAL)) {
                refusals++;
            } else {
                assertFalse("a line was split or joined with another: [" + line + "]",
                        line.contains("indication") || line.contains("System Name") || line.contains("request buffer"));
            }
        }
        assertEquals(ALERTS, received);
        assertEquals(ALERTS, systemNames);
        assertEquals(calls[0], refusals);
        assertTrue("the console thread wrote nothing while the alerts arrived", refusals > 0);
    }
}
