// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

import org.junit.Test;

/**
 * An alert from the simulator to the listener on port 5990, through the hand-off, into
 * pluginCallback on the callback thread: inside a network namespace (fixed port). There is no
 * login, so the simulator's address is accepted through alert_senders in the working directory.
 */
@RunsInNetworkNamespace
public class CallbackDeliveryTest extends NativeTestCase {

    @Test
    public void alertsReachPluginCallbackAsRecords() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        Files.write(Paths.get("alert_senders"), "127.0.0.1\n".getBytes(StandardCharsets.US_ASCII));
        BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
        Thread callbackThread = startDelivery(records);
        try (HostSim sim = new HostSim("{}", false)) {
            Object answer = sim.control("POST", "/alerts", "{\"count\": 2, \"destination\": "
                    + Json.quote("http://127.0.0.1:5990/test") + ", \"filter_name\": \"10.0.0.5_10.0.0.9\", "
                    + "\"properties\": {\"CtrlId\": 7}}");
            assertEquals(answer.toString(), 2L, ((Map<?, ?>) answer).get("ok"));
            for (int seq = 1; seq <= 2; seq++) {
                byte[] record = records.poll(2, TimeUnit.MINUTES);
                assertNotNull("no record for alert " + seq, record);
                assertEquals(CIMPlugin.EVENT_RECORD_SIZE, record.length);
                EventRecord fields = new EventRecord(record);
                assertEquals("10.0.0.5_10.0.0.9", fields.filterName);
                assertEquals("hostsim", fields.systemName);
                assertEquals(7, fields.ctrlId);
                assertTrue(fields.description, fields.description.startsWith("hostsim alert"));
            }
            // The same alert from another address of this machine, not a managed host: refused with
            // CIM_ERR_ACCESS_DENIED, and the next record pluginCallback gets is the next accepted alert.
            Map<?, ?> refused = (Map<?, ?>) sim.control("POST", "/alerts", "{\"source\": \"127.0.0.2\", "
                    + "\"destination\": " + Json.quote("http://127.0.0.1:5990/test") + ", \"properties\": {\"CtrlId\": 8}}");
            Object outcome = ((List<?>) refused.get("results")).get(0);
            assertEquals(refused.toString(), Map.of("2", 1L), ((Map<?, ?>) outcome).get("cim_errors"));
            sim.control("POST", "/alerts", "{\"destination\": " + Json.quote("http://127.0.0.1:5990/test")
                    + ", \"properties\": {\"CtrlId\": 9}}");
            byte[] next = records.poll(2, TimeUnit.MINUTES);
            assertNotNull("no record for the accepted alert after the refused one", next);
            assertEquals(9, new EventRecord(next).ctrlId);
            // Each record is handed over before its alert is answered: anything more would be here now.
            assertNull("more records than accepted alerts", records.poll());
        } finally {
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.MINUTES.toMillis(2));
        }
        assertFalse("startCallbackThread did not return", callbackThread.isAlive());
    }

    /**
     * The console turns its alerts off (stopCallbackThread) and on again (a new thread in
     * startCallbackThread, as a console starts one, without initCIMPlugin): an alert that came
     * meanwhile is answered as not delivered, so the host sends it again, and it reaches the new
     * thread's pluginCallback; so do the host's next alerts.
     */
    @Test
    public void alertsReachANewCallbackThreadAfterTheConsoleTurnsAlertsOffAndOn() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        Files.write(Paths.get("alert_senders"), "127.0.0.1\n".getBytes(StandardCharsets.US_ASCII));
        BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
        Thread first = startDelivery(records);
        Thread second = null;
        String destination = "\"destination\": " + Json.quote("http://127.0.0.1:5990/test");
        try (HostSim sim = new HostSim("{}", false)) {
            Map<?, ?> answer = (Map<?, ?>) sim.control("POST", "/alerts", "{" + destination + ", \"first_sequence\": 1}");
            assertEquals(answer.toString(), 1L, answer.get("ok"));
            assertEquals(1, new EventRecord(records.poll(2, TimeUnit.MINUTES)).seqNum);

            // Off.
            CIMPlugin.stopCallbackThread();
            first.join(TimeUnit.MINUTES.toMillis(2));
            assertFalse("startCallbackThread did not return after stopCallbackThread", first.isAlive());
            // While off: not delivered, and the host is told so.
            answer = (Map<?, ?>) sim.control("POST", "/alerts", "{" + destination + ", \"first_sequence\": 2}");
            Map<?, ?> result = (Map<?, ?>) ((List<?>) answer.get("results")).get(0);
            assertEquals(answer.toString(), Map.of("503", 1L), result.get("statuses"));
            assertEquals(answer.toString(), Map.of(), result.get("cim_errors"));

            // An alert the host keeps sending while alerts are off, until they are on again.
            long mark = outputMark();
            BlockingQueue<Object> retried = new LinkedBlockingQueue<>();
            Thread host = new Thread(() -> {
                try {
                    retried.add(sim.control("POST", "/alerts", "{" + destination
                            + ", \"first_sequence\": 3, \"retry\": 100, \"retry_interval\": 0.2}"));
                } catch (Exception e) {
                    retried.add(e);
                }
            }, "host");
            host.start();
            if (outputCaptured()) {
                // Its first attempt has reached the listener.
                long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(2);
                while (!outputSince(mark).contains("Received indication \n") && System.nanoTime() < deadline) {
                    Thread.sleep(20);
                }
            }
            // On.
            byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
            second = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback-2");
            second.start();
            Object outcome = retried.poll(2, TimeUnit.MINUTES);
            assertTrue(String.valueOf(outcome), outcome instanceof Map);
            assertEquals(outcome.toString(), 1L, ((Map<?, ?>) outcome).get("ok"));
            byte[] record = records.poll(2, TimeUnit.MINUTES);
            assertNotNull("the alert sent again did not reach the new callback thread", record);
            assertEquals(3, new EventRecord(record).seqNum);
            if (outputCaptured()) {
                assertFalse(outputSince(mark), outputSince(mark).contains("received again"));
            }
            // And the next ones.
            answer = (Map<?, ?>) sim.control("POST", "/alerts", "{" + destination
                    + ", \"count\": 2, \"first_sequence\": 4, \"retry\": 20, \"retry_interval\": 0.2}");
            assertEquals(answer.toString(), 2L, answer.get("ok"));
            for (int seq = 4; seq <= 5; seq++) {
                record = records.poll(2, TimeUnit.MINUTES);
                assertNotNull("no record for alert " + seq, record);
                assertEquals(seq, new EventRecord(record).seqNum);
            }
            assertNull("more records than alerts", records.poll());
        } finally {
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            first.join(TimeUnit.MINUTES.toMillis(2));
            if (second != null) {
                second.join(TimeUnit.MINUTES.toMillis(2));
            }
        }
        assertFalse("the second startCallbackThread did not return", second != null && second.isAlive());
    }
}
