// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;

import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The alert path as the console drives it, through the JVM: log in to the simulator, subscribe
 * through the command entry, park a thread in startCallbackThread, start the listener on port
 * 5990, have the simulator send alerts to the handler the subscription registered, and read every
 * byte of the records that reach pluginCallback. In a network namespace: port 5990 is fixed, and
 * the host name "cimtest" resolves to 127.0.0.1, so the subscription's names are
 * "127.0.0.1_127.0.0.1". The whole class shares one callback thread; the last step stops it and
 * unsubscribes.
 */
@RunsInNetworkNamespace
public class ListenerTest extends NativeTestCase {

    private static final String ADDRESS = "127.0.0.1";
    private static final String PORT = "5989";
    private static final String USER = "admin";
    private static final String SUBSCRIPTION_NAME = "127.0.0.1_127.0.0.1";
    private static final String[] SUBSCRIPTION_CLASSES = {
        "CIM_IndicationSubscription", "CIM_IndicationFilter", "CIM_IndicationHandlerCIMXML",
    };
    private static final long WAIT_MINUTES = 2;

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
        // Before any start: nothing to stop, nothing written.
        long mark = outputMark();
        plugin.stopIndicationListener();
        assertEquals("", outputSince(mark));

        sim = new HostSim("{\"servers\": [{\"name\": \"esx1\", \"port\": " + PORT + "}]}", true);
        assertEquals(0, plugin.authenticateUser(
                RequestBuffers.loginBlock(ADDRESS, PORT, USER, password(), "cimtest")));
        command(0, 1);
        assertEquals("subscription on the server", 1, objects("CIM_IndicationSubscription").size());
        List<Map<String, Object>> filters = objects("CIM_IndicationFilter");
        assertEquals(1, filters.size());
        assertEquals(SUBSCRIPTION_NAME, property(filters.get(0), "Name"));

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
            callbackThread.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
            assertFalse("startCallbackThread did not return after stopCallbackThread", callbackThread.isAlive());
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

    /** Sends alerts to the subscribed handler; fails unless every one was answered 200. */
    private static void sendAlerts(String body, long count) throws Exception {
        Map<?, ?> answer = (Map<?, ?>) sim.control("POST", "/alerts", body);
        assertEquals(answer.toString(), count, answer.get("ok"));
        Map<?, ?> result = (Map<?, ?>) ((List<?>) answer.get("results")).get(0);
        assertEquals("destinations of " + answer, List.of("http://127.0.0.1:5990/test"), result.get("destinations"));
    }

    /** Fails with message unless a connection to port 5990 is refused. */
    private static void assertNobodyListens(String message) throws Exception {
        try (Socket socket = new Socket()) {
            socket.connect(new InetSocketAddress(ADDRESS, 5990), 10000);
            fail(message);
        } catch (ConnectException expected) {
            // refused: nobody listens
        }
    }

    private static byte[] nextRecord() throws InterruptedException {
        byte[] record = records.poll(WAIT_MINUTES, TimeUnit.MINUTES);
        assertNotNull("no record reached pluginCallback", record);
        return record;
    }

    private static void putText(ByteBuffer b, int offset, String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        for (int i = 0; i < bytes.length; i++) {
            b.put(offset + i, bytes[i]);
        }
    }

    /** The record the listener must build for the alerts of fullAlert(), sequence number seq. */
    private static byte[] expectedRecord(long seq) {
        ByteBuffer b = ByteBuffer.allocate(CIMPlugin.EVENT_RECORD_SIZE).order(ByteOrder.LITTLE_ENDIAN);
        putText(b, 0, SUBSCRIPTION_NAME);
        putText(b, 40, "hostsim");
        b.put(58, (byte) 1);
        b.putInt(60, 0x01000002);
        b.putInt(68, (int) seq);
        b.putInt(72, 10);
        b.putInt(76, 0xFFFFFFFF);
        b.put(80, (byte) 7);
        b.put(84, (byte) 3);
        for (int i = 0; i < 12; i++) {
            b.put(100 + i, (byte) (i == 11 ? 0xFF : i + 1));
        }
        putText(b, 196, "battery relearn " + seq);
        return b.array();
    }

    /** Every mapped property set, so that every field of the record is known in advance. */
    private static String fullAlert(long count, long firstSequence, String className) {
        return "{\"count\": " + count + ", \"first_sequence\": " + firstSequence
                + (className == null ? "" : ", \"class\": " + Json.quote(className))
                + ", \"properties\": {\"EventID\": \"-1\", \"CtrlId\": 16777218, \"Locale\": 7, \"ArgType\": 3,"
                + " \"ArgUnion\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255], \"NonPersistent\": true,"
                + " \"IndicationTime\": {\"type\": \"datetime\", \"value\": \"20000101000010.500000+000\"},"
                + " \"Description\": \"battery relearn {seq}\"}}";
    }

    @Test
    public void everyByteOfEachRecordIsAsTheAlertSays() throws Exception {
        long mark = outputMark();
        sendAlerts(fullAlert(3, 41, null), 3);
        for (long seq = 41; seq <= 43; seq++) {
            assertArrayEquals("record of alert " + seq, expectedRecord(seq), nextRecord());
        }
        if (outputCaptured()) {
            String out = outputSince(mark);
            assertTrue(out, out.contains("Received indication \n"));
            assertTrue(out, out.contains("System Name is hostsim\n"));
        }
    }

    @Test
    public void defaultAlertFillsTheFieldsItCarries() throws Exception {
        sendAlerts("{\"count\": 1, \"first_sequence\": 7}", 1);
        byte[] record = nextRecord();
        EventRecord fields = new EventRecord(record);
        assertEquals(SUBSCRIPTION_NAME, fields.filterName);
        assertEquals("hostsim", fields.systemName);
        assertEquals(7, fields.seqNum);
        assertEquals(113, fields.code);
        assertEquals(1, fields.locale);
        assertEquals(2, fields.argType);
        assertEquals("hostsim alert 7", fields.description);
        assertEquals("NonPersistent false", 0, record[58]);
        assertEquals(1, record[100]);
        for (int i = 101; i < 196; i++) {
            assertEquals("args byte " + (i - 100), 0, record[i]);
        }
    }

    @Test
    public void classDifferingInCaseIsAcceptedAndOtherClassesIgnored() throws Exception {
        sendAlerts(fullAlert(1, 100, "QORVEX_OtherIndication"), 1);
        sendAlerts(fullAlert(1, 101, "qorvex_ALERTINDICATION"), 1);
        assertArrayEquals(expectedRecord(101), nextRecord());
    }

    @Test
    public void missingPropertiesLeaveTheirFieldsZero() throws Exception {
        sendAlerts("{\"count\": 1, \"omit\": [\"EventID\", \"IndicationIdentifier\", \"IndicationTime\", \"Locale\","
                + " \"ArgType\", \"ArgUnion\", \"Description\", \"IndicationFilterName\", \"SystemName\","
                + " \"NonPersistent\", \"CtrlId\"]}", 1);
        assertArrayEquals(new byte[CIMPlugin.EVENT_RECORD_SIZE], nextRecord());
    }

    @Test
    public void burstOverSeveralConnectionsDeliversEachAlertOnce() throws Exception {
        int count = 400;
        sendAlerts("{\"count\": " + count + ", \"connections\": 8, \"first_sequence\": 1000}", count);
        boolean[] seen = new boolean[count];
        for (int i = 0; i < count; i++) {
            long seq = new EventRecord(nextRecord()).seqNum;
            assertTrue("sequence number " + seq, seq >= 1000 && seq < 1000 + count);
            assertFalse("sequence number " + seq + " twice", seen[(int) (seq - 1000)]);
            seen[(int) (seq - 1000)] = true;
        }
    }

    @Test
    public void anAlertWhoseAnswerTheHostLostIsSentAgainAndReachesTheConsoleOnce() throws Exception {
        // The host sees no answer to the first attempt of ten of the alerts and sends each again,
        // with the same sequence identifier, on a new connection.
        int count = 20;
        long mark = outputMark();
        Map<?, ?> answer = (Map<?, ?>) sim.control("POST", "/alerts", "{\"count\": " + count
                + ", \"connections\": 4, \"first_sequence\": 500, \"lose_answers\": 10, \"retry\": 2,"
                + " \"retry_interval\": 0, \"connection_per_alert\": true}");
        assertEquals(answer.toString(), (long) count, answer.get("ok"));
        Map<?, ?> result = (Map<?, ?>) ((List<?>) answer.get("results")).get(0);
        assertEquals(answer.toString(), 10L, result.get("retried"));
        boolean[] seen = new boolean[count];
        for (int i = 0; i < count; i++) {
            long seq = new EventRecord(nextRecord()).seqNum;
            assertTrue("sequence number " + seq, seq >= 500 && seq < 500 + count);
            assertFalse("alert " + seq + " handed on twice", seen[(int) (seq - 500)]);
            seen[(int) (seq - 500)] = true;
        }
        assertNull("an alert handed on twice", records.poll(2, TimeUnit.SECONDS));
        if (outputCaptured()) {
            String out = outputSince(mark);
            int repeats = out.split("received again \\(SequenceContext hostsim:esx1:", -1).length - 1;
            assertEquals(out, 10, repeats);
        }
    }

    @Test
    public void secondStartKeepsTheOneListener() throws Exception {
        long mark = outputMark();
        plugin.startIndicationListener();
        if (outputCaptured()) {
            String out = outputSince(mark);
            assertFalse(out, out.contains("Indication listener not started"));
        }
        sendAlerts(fullAlert(1, 200, null), 1);
        assertArrayEquals(expectedRecord(200), nextRecord());
    }

    @Test
    public void stopClosesThePortAndStartOpensItAgain() throws Exception {
        plugin.stopIndicationListener();
        try {
            assertNobodyListens("port 5990 still open after stopIndicationListener");
        } finally {
            plugin.startIndicationListener();
        }
        sendAlerts(fullAlert(1, 300, null), 1);
        assertArrayEquals(expectedRecord(300), nextRecord());
    }

    @Test
    public void stopIndicationListenerFromInsidePluginCallbackReturns() throws Exception {
        BlockingQueue<String> steps = new LinkedBlockingQueue<>();
        plugin.setEventListener(record -> {
            steps.add("callback");
            plugin.stopIndicationListener();
            steps.add("stopped");
        });
        try {
            // The listener stops while this alert is in the callback, so its answer may not reach
            // the host: the outcome of the send is not checked.
            Thread host = new Thread(() -> {
                try {
                    sim.control("POST", "/alerts", fullAlert(1, 400, null));
                } catch (Exception e) {
                    steps.add("host: " + e);
                }
            }, "host");
            host.start();
            assertEquals("callback", steps.poll(WAIT_MINUTES, TimeUnit.MINUTES));
            assertEquals("stopIndicationListener did not return inside pluginCallback", "stopped",
                    steps.poll(WAIT_MINUTES, TimeUnit.MINUTES));
            host.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
            assertNobodyListens("port 5990 still open after stopIndicationListener from pluginCallback");
        } finally {
            plugin.setEventListener(records::add);
            plugin.startIndicationListener();
        }
        // The callback thread delivers on, to a listener started again.
        sendAlerts(fullAlert(1, 401, null), 1);
        assertArrayEquals(expectedRecord(401), nextRecord());
    }

    @Test
    public void startAndStopFromSeveralThreadsAtOnceLeaveAWorkingListener() throws Exception {
        List<Thread> callers = new ArrayList<>();
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        for (int t = 0; t < 4; t++) {
            final int first = t;
            Thread caller = new Thread(() -> {
                try {
                    for (int i = 0; i < 20; i++) {
                        if ((i + first) % 2 == 0) {
                            plugin.startIndicationListener();
                        } else {
                            plugin.stopIndicationListener();
                        }
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }, "listener-" + t);
            callers.add(caller);
            caller.start();
        }
        for (Thread caller : callers) {
            caller.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
            assertFalse(caller.getName() + " did not return", caller.isAlive());
        }
        assertTrue(failures.toString(), failures.isEmpty());
        long mark = outputMark();
        plugin.startIndicationListener();
        sendAlerts(fullAlert(1, 500, null), 1);
        assertArrayEquals(expectedRecord(500), nextRecord());
        if (outputCaptured()) {
            String out = outputSince(mark);
            assertFalse(out, out.contains("Indication listener not started"));
        }
    }
}
