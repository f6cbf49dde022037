// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.OutputStream;
import java.net.Socket;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Alerts over TLS through the JVM: the JVM runs with CIMPLUGIN_ALERT_SCHEME=https (see
 * tests.cmake), logs in to the simulator (which pins the host's certificate in known_servers),
 * subscribes, and the simulator delivers to the https:// handler, presenting its own certificate,
 * another one, or none. In a network namespace: port 5990 is fixed. The hand-off stops for good,
 * so the class shares one callback thread; the last step unsubscribes.
 */
// JVM environment: CIMPLUGIN_ALERT_SCHEME=https
@RunsInNetworkNamespace
public class TlsAlertTest extends NativeTestCase {

    private static final String ADDRESS = "127.0.0.1";
    private static final String PORT = "5989";
    private static final String USER = "admin";
    private static final String TLS_DESTINATION = "https://127.0.0.1:5990/test";
    private static final String[] SUBSCRIPTION_CLASSES = {
        "CIM_IndicationSubscription", "CIM_IndicationFilter", "CIM_IndicationHandlerCIMXML",
    };
    private static final long WAIT_SECONDS = 120;

    private static HostSim sim;
    private static Thread callbackThread;
    private static final BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();

    private static char[] password() {
        return "secret".toCharArray();
    }

    private static void command(int cmdType, int cmd) {
        byte[] record = RequestBuffers.commandRecord(cmdType, cmd, 0, 0);
        plugin.processPXPassthroughCommand(
                RequestBuffers.commandRequest(ADDRESS, PORT, USER, password(), record, new byte[0]));
    }

    @BeforeClass
    public static void subscribeAndListen() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        assertEquals("the JVM must run with the setting", "https", System.getenv("CIMPLUGIN_ALERT_SCHEME"));
        sim = new HostSim("{\"servers\": [{\"name\": \"esx1\", \"port\": " + PORT + "}]}", false);
        assertEquals(0, plugin.authenticateUser(
                RequestBuffers.loginBlock(ADDRESS, PORT, USER, password(), "cimtest")));
        command(0, 1);
        List<Map<String, Object>> handlers = objects("CIM_IndicationHandlerCIMXML");
        assertEquals(1, handlers.size());
        assertEquals(TLS_DESTINATION, property(handlers.get(0), "Destination"));
        assertEquals("127.0.0.1_127.0.0.1", property(handlers.get(0), "Name"));
        assertEquals(1, objects("CIM_IndicationSubscription").size());
        callbackThread = startDelivery(records);
    }

    @AfterClass
    public static void stopAndUnsubscribe() throws Exception {
        if (sim == null) {
            return;
        }
        try {
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
            assertFalse("startCallbackThread did not return", callbackThread.isAlive());
            // The handler made with https is found and removed by the same names.
            command(0, 2);
            for (String className : SUBSCRIPTION_CLASSES) {
                assertEquals(className + " left after unsubscribing", 0, objects(className).size());
            }
        } finally {
            sim.close();
        }
    }

    @Before
    public void noRecordLeftOver() {
        assertNull("a record nobody expected", records.poll());
    }

    private static List<Map<String, Object>> objects(String className) throws Exception {
        return sim.objects(className);
    }

    private static Object property(Map<String, Object> object, String name) {
        return HostSim.property(object, name);
    }

    /** The simulator's answer to an alert order. */
    private static Map<?, ?> send(String order) throws Exception {
        return (Map<?, ?>) sim.control("POST", "/alerts", order);
    }

    private static Map<?, ?> result(Map<?, ?> answer) {
        return (Map<?, ?>) ((List<?>) answer.get("results")).get(0);
    }

    /** The sequence numbers of the next count records (each within the wait). */
    private static Set<Integer> takeRecords(int count) throws InterruptedException {
        Set<Integer> seen = new HashSet<>();
        for (int i = 0; i < count; i++) {
            byte[] record = records.poll(WAIT_SECONDS, TimeUnit.SECONDS);
            assertNotNull("record " + i + " of " + count + " did not reach pluginCallback", record);
            seen.add((int) new EventRecord(record).seqNum);
        }
        return seen;
    }

    private static Set<Integer> range(int first, int count) {
        Set<Integer> all = new HashSet<>();
        for (int i = 0; i < count; i++) {
            all.add(first + i);
        }
        return all;
    }

    @Test
    public void alertsFromTheHostWithItsOwnCertificateReachTheConsoleOverTls() throws Exception {
        Map<?, ?> answer = send("{\"count\": 5, \"first_sequence\": 100, \"connection_per_alert\": true}");
        assertEquals(answer.toString(), 5L, answer.get("ok"));
        assertEquals(List.of(TLS_DESTINATION), result(answer).get("destinations"));
        assertEquals(range(100, 5), takeRecords(5));
        Map<String, Object> entry = lastAlertsEntry();
        assertEquals("every alert went over TLS", List.of(TLS_DESTINATION), entry.get("tls"));
        assertEquals("own", entry.get("client_certificate"));
    }

    @Test
    public void aForgedAlertFromTheHostsAddressWithAnotherCertificateIsRefused() throws Exception {
        long mark = outputMark();
        Map<?, ?> answer = send("{\"count\": 1, \"first_sequence\": 200, \"client_certificate\": \"other\"}");
        assertEquals(answer.toString(), 1L, answer.get("ok"));
        assertEquals("refused with CIM_ERR_ACCESS_DENIED", Map.of("2", 1L), result(answer).get("cim_errors"));
        if (outputCaptured()) {
            String out = outputSince(mark);
            assertTrue(out, out.contains("Alert from 127.0.0.1 refused: its certificate sha256:"));
            assertTrue(out, out.contains(" is not the one known_servers pins for that host ("));
        }
        // A sender with no certificate at all is judged by its address, as over plain HTTP.
        answer = send("{\"count\": 1, \"first_sequence\": 201, \"client_certificate\": \"none\"}");
        assertEquals(answer.toString(), Map.of(), result(answer).get("cim_errors"));
        assertEquals(Set.of(201), takeRecords(1));
        assertNull("the forged alert reached the console", records.poll(1, TimeUnit.SECONDS));
    }

    @Test
    public void plainAndTlsSendersAtOnceOnThePort() throws Exception {
        CompletableFuture<Map<?, ?>> tls = CompletableFuture.supplyAsync(() -> sendQuietly(
                "{\"count\": 60, \"connections\": 4, \"first_sequence\": 300, \"connection_per_alert\": true}"));
        CompletableFuture<Map<?, ?>> plain = CompletableFuture.supplyAsync(() -> sendQuietly(
                "{\"count\": 60, \"connections\": 4, \"first_sequence\": 400, "
                        + "\"destination\": \"http://127.0.0.1:5990/test\", \"filter_name\": \"127.0.0.1_127.0.0.1\"}"));
        assertEquals(tls.get().toString(), 60L, tls.get().get("ok"));
        assertEquals(plain.get().toString(), 60L, plain.get().get("ok"));
        Set<Integer> expected = range(300, 60);
        expected.addAll(range(400, 60));
        assertEquals(expected, takeRecords(120));
    }

    @Test
    public void handshakesThatNeverEndDoNotKeepAGoodSenderOut() throws Exception {
        // More connections than the listener serves at once, each stuck after a handshake record's
        // first bytes (the start of a ClientHello, never finished).
        List<Socket> stuck = new ArrayList<>();
        try {
            for (int i = 0; i < 80; i++) {
                Socket socket = new Socket("127.0.0.1", 5990);
                OutputStream out = socket.getOutputStream();
                out.write(new byte[] {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (byte) 0xfc, 0x03, 0x03});
                out.flush();
                stuck.add(socket);
            }
            Map<?, ?> answer = send("{\"count\": 3, \"first_sequence\": 500}");
            assertEquals(answer.toString(), 3L, answer.get("ok"));
            assertEquals(range(500, 3), takeRecords(3));
        } finally {
            for (Socket socket : stuck) {
                socket.close();
            }
        }
    }

    private static Map<?, ?> sendQuietly(String order) {
        try {
            return send(order);
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    private static Map<String, Object> lastAlertsEntry() throws Exception {
        Map<String, Object> last = null;
        for (Map<String, Object> entry : sim.log()) {
            if ("alerts".equals(entry.get("event"))) {
                last = entry;
            }
        }
        assertNotNull("no alerts entry in the simulator's log", last);
        return last;
    }
}
