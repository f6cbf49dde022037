// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Console threads calling the plug-in at once, as a GUI does (a view refreshing, a command sent,
 * a timer checking the heartbeat), against the simulator: the calls that use the session are
 * served one after the other, each with the result and the lines it has alone, and each command
 * runs once on the host; the heartbeat, discovery and the alert path do not wait for them.
 */
@RunsInNetworkNamespace
public class ConcurrentCallsTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Threads-Secret-6618";
    private static final int UNTOUCHED = 0x5A5A5A5A;
    private static final int RETURN_CODE = 9;
    private static final String[] CONTROLLERS = {"C0", "C1", "U0"};
    private static final String[] LIST_LINES = {
        "Inside getControllerNames ", "Find OV controllers ", "Added Name C0to list", "Added Name C1to list",
        "Find UV controllers ", "Added Name U0to list",
    };
    private static final long WAIT_MINUTES = 5;
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"admin\": " + Json.quote(PASSWORD) + "},"
                + " \"invoke_command\": {\"return_code\": " + RETURN_CODE + "}}", true);
    }

    @AfterClass
    public static void stopSimulator() {
        if (sim != null) {
            sim.close();
        }
    }

    /** One call of a console thread; throws (an assertion) when its result is not the one it has alone. */
    private interface Call {
        void run() throws Exception;
    }

    /**
     * Runs each list of calls on a thread of its own, all threads released at once, and fails with
     * every failure seen once all have ended (a thread's first failure ends that thread).
     */
    private static void atOnce(List<List<Call>> threads) throws Exception {
        CountDownLatch start = new CountDownLatch(1);
        ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
        List<Thread> running = new ArrayList<>();
        for (int t = 0; t < threads.size(); t++) {
            List<Call> calls = threads.get(t);
            int index = t;
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    for (Call call : calls) {
                        call.run();
                    }
                } catch (Throwable e) {
                    failures.add("thread " + index + ": " + e);
                }
            }, "console-" + t);
            thread.start();
            running.add(thread);
        }
        start.countDown();
        for (Thread thread : running) {
            thread.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
            assertFalse(thread.getName() + " did not end", thread.isAlive());
        }
        assertTrue(String.join("\n", failures), failures.isEmpty());
    }

    private static List<Call> repeated(int times, Call call) {
        List<Call> calls = new ArrayList<>();
        for (int i = 0; i < times; i++) {
            calls.add(call);
        }
        return calls;
    }

    private static byte[] loginBlock() {
        return RequestBuffers.loginBlock("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), "cimtest");
    }

    /** A fresh login; extended: the command service offers InvokeCommandEx. The log starts empty. */
    private static void logIn(boolean extended) throws Exception {
        sim.control("POST", "/reset?log=1", null);
        if (!extended) {
            sim.control("POST", "/scenario", "{\"command_service\": {\"invoke_command_ex\": false}}");
        }
        assertEquals(0, plugin.authenticateUser(loginBlock()));
        sim.control("POST", "/log/clear", null);
    }

    /** A data area of its own for command number id: the id, then a pattern that depends on it. */
    private static byte[] dataOf(int id, int size) {
        byte[] data = new byte[size];
        ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN).putInt(0, id);
        for (int i = 4; i < size; i++) {
            data[i] = (byte) (id * 31 + i * 7);
        }
        return data;
    }

    private static byte[] inverted(byte[] bytes, int from, int to) {
        byte[] out = Arrays.copyOfRange(bytes, from, to);
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) ~out[i];
        }
        return out;
    }

    private static byte[] request(byte[] record, byte[] data) {
        byte[] request = RequestBuffers.commandRequest("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), record,
                data);
        ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL, UNTOUCHED);
        return request;
    }

    /** Command id through the extended relay: 16 bytes sent, their inverse written back, the rest kept. */
    private static void extendedRelay(int id) {
        byte[] data = dataOf(id, 24);
        byte[] record = RequestBuffers.commandRecord(1, 2, 0x01000000, 16);
        byte[] request = request(record, data);
        plugin.processPXPassthroughCommand(request);
        assertEquals("retVal of command " + id, 0, RequestBuffers.retVal(request));
        byte[] area = RequestBuffers.dataArea(request);
        assertArrayEquals("answer of command " + id, inverted(data, 0, 16), Arrays.copyOfRange(area, 0, 16));
        assertArrayEquals("bytes past dataSize of command " + id, Arrays.copyOfRange(data, 16, 24),
                Arrays.copyOfRange(area, 16, 24));
        assertArrayEquals("record of command " + id, Arrays.copyOfRange(record, 0, 32),
                Arrays.copyOfRange(request, RequestBuffers.OFF_CMD_PARAM, RequestBuffers.OFF_CMD_PARAM + 32));
    }

    /** Command id through the classic relay: its own instance created, run, read back and deleted. */
    private static void classicRelay(int id) {
        byte[] data = dataOf(id, 8);
        byte[] request = request(RequestBuffers.commandRecord(1, 0, 0, 8), data);
        plugin.processPXPassthroughCommand(request);
        assertEquals("retVal of command " + id, RETURN_CODE, RequestBuffers.retVal(request));
        assertArrayEquals("answer of command " + id, inverted(data, 0, 8), RequestBuffers.dataArea(request));
    }

    private static void controllerList() {
        String[] names = plugin.getControllerNames();
        assertArrayEquals(CONTROLLERS, names);
    }

    /** How many times the host received each command id through InvokeCommandEx. */
    @SuppressWarnings("unchecked")
    private static Map<Integer, Integer> extendedCommandsReceived() throws Exception {
        Map<Integer, Integer> counts = new HashMap<>();
        for (Map<String, Object> call : sim.requests("InvokeMethod", "InvokeCommandEx")) {
            Map<String, Object> param = ((List<Map<String, Object>>) call.get("params")).get(0);
            byte[] image = Base64.getDecoder().decode((String) param.get("value"));
            int id = ByteBuffer.wrap(image).order(ByteOrder.LITTLE_ENDIAN).getInt(32);
            counts.merge(id, 1, Integer::sum);
        }
        return counts;
    }

    @SuppressWarnings("unchecked")
    private static long connectionsAccepted() throws Exception {
        Map<String, Object> answer = (Map<String, Object>) sim.control("GET", "/servers", null);
        return ((Number) ((List<Map<String, Object>>) answer.get("servers")).get(0).get("connections")).longValue();
    }

    @SuppressWarnings("unchecked")
    private static int objects(String className, String namespace) throws Exception {
        Map<String, Object> answer = (Map<String, Object>) sim.control("GET",
                "/objects?class=" + className + "&namespace=" + namespace, null);
        return ((List<Object>) answer.get("objects")).size();
    }

    @Test
    public void fourThreadsRelayFortyCommandsEachAndTheHostRunsEveryOneOnce() throws Exception {
        logIn(true);
        final int threads = 4;
        final int each = 40;
        List<List<Call>> work = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            List<Call> calls = new ArrayList<>();
            for (int i = 0; i < each; i++) {
                int id = t * 1000 + i;
                calls.add(() -> extendedRelay(id));
            }
            work.add(calls);
        }
        atOnce(work);

        Map<Integer, Integer> received = extendedCommandsReceived();
        assertEquals(received.toString(), threads * each, received.size());
        for (int t = 0; t < threads; t++) {
            for (int i = 0; i < each; i++) {
                assertEquals("command " + (t * 1000 + i), Integer.valueOf(1), received.get(t * 1000 + i));
            }
        }
    }

    @Test
    public void classicRelaysFromFourThreadsEachRunTheirOwnInstance() throws Exception {
        logIn(false);
        final int threads = 4;
        final int each = 10;
        List<List<Call>> work = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            List<Call> calls = new ArrayList<>();
            for (int i = 0; i < each; i++) {
                int id = t * 1000 + i;
                calls.add(() -> classicRelay(id));
            }
            work.add(calls);
        }
        atOnce(work);

        assertEquals(threads * each, sim.requests("CreateInstance", null).size());
        assertEquals(threads * each, sim.requests("InvokeMethod", "InvokeCommand").size());
        assertEquals(threads * each, sim.requests("DeleteInstance", null).size());
        assertEquals("command instances left on the host", 0, objects("QORVEX_PravixCmd", "qor/qorov13"));
    }

    @Test
    public void loginsRelaysControllerListsAndHeartbeatsAtOnceEachGiveTheirResultAlone() throws Exception {
        logIn(true);
        final int each = 20;
        AtomicInteger relayIds = new AtomicInteger();
        long mark = outputMark();
        atOnce(List.of(
                repeated(each, () -> assertEquals(0, plugin.authenticateUser(loginBlock()))),
                repeated(each, () -> extendedRelay(relayIds.getAndIncrement())),
                repeated(each, ConcurrentCallsTest::controllerList),
                repeated(each, () -> assertEquals(0, plugin.checkHeartBeat(new byte[8])))));

        Map<Integer, Integer> received = extendedCommandsReceived();
        assertEquals(received.toString(), each, received.size());
        assertFalse(received.toString(), received.values().stream().anyMatch(n -> n != 1));
        // A controller list's lines come as one block, as when it runs alone: no other call's
        // line falls inside it.
        if (outputCaptured()) {
            List<String> lines = Arrays.asList(outputSince(mark).split("\n", -1));
            int lists = 0;
            for (int i = 0; i < lines.size(); i++) {
                if (lines.get(i).equals(LIST_LINES[0])) {
                    assertTrue("output ends inside a list", i + LIST_LINES.length <= lines.size());
                    assertEquals("lines of list " + lists, Arrays.asList(LIST_LINES),
                            lines.subList(i, i + LIST_LINES.length));
                    lists++;
                }
            }
            assertEquals(each, lists);
            assertEquals(each, lines.stream().filter("Initialise host name to cimtest"::equals).count());
            assertFalse("the password reached the output", String.join("\n", lines).contains(PASSWORD));
        }
    }

    @Test
    public void heartbeatAndDiscoveryAnswerWhileARelayWaitsOnASilentHostAndAListWaitsForIt() throws Exception {
        logIn(true);
        // The relay is to open a connection of its own: the one the login left is ended.
        sim.control("POST", "/restart", null);
        final int silentSeconds = 20;
        sim.control("POST", "/faults",
                "{\"kind\": \"stall\", \"method\": \"InvokeCommandEx\", \"seconds\": " + silentSeconds + ", \"times\": 1}");
        ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
        long before = connectionsAccepted();
        Thread relay = new Thread(() -> {
            try {
                extendedRelay(7);
            } catch (Throwable e) {
                failures.add("relay: " + e);
            }
        }, "relay");
        relay.start();
        // The relay holds the session from before its connection until its answer comes.
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(silentSeconds / 2);
        while (connectionsAccepted() == before && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
        assertTrue("the relay did not connect", connectionsAccepted() > before);
        Thread list = new Thread(() -> {
            try {
                controllerList();
            } catch (Throwable e) {
                failures.add("list: " + e);
            }
        }, "list");
        list.start();

        assertEquals(0, plugin.checkHeartBeat(new byte[8]));
        String[] servers = plugin.discoverCIMOMs();
        assertArrayEquals(new String[] {"service:wbem:https://" + sim.address() + ":" + sim.port()}, servers);
        assertEquals(0, plugin.checkHeartBeat(new byte[8]));
        assertTrue("the relay ended before the heartbeat and discovery were answered", relay.isAlive());
        assertTrue("the list did not wait for the relay", list.isAlive());

        relay.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
        list.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
        assertFalse(relay.isAlive() || list.isAlive());
        assertTrue(String.join("\n", failures), failures.isEmpty());
        // The host logs a request before it answers it: the list's requests come after the relay's.
        List<Object> operations = new ArrayList<>();
        for (Map<String, Object> entry : sim.log()) {
            if (entry.get("operation") != null) {
                operations.add(entry.get("operation"));
            }
        }
        assertEquals(operations.toString(), List.of("InvokeMethod", "EnumerateInstances", "EnumerateInstances"),
                operations);
    }

    @Test
    public void listenerDeliversAlertsWhileASubscribeWaitsForTheHost() throws Exception {
        logIn(true);
        final int alerts = 50;
        final int slowSeconds = 15;
        Files.write(Paths.get("alert_senders"), "127.0.0.1\n".getBytes(StandardCharsets.US_ASCII));
        BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
        Thread callbackThread = startDelivery(records);
        try {
            // The host takes its time over the subscription, the last of the three creations.
            sim.control("POST", "/faults", "{\"kind\": \"delay\", \"seconds\": " + slowSeconds
                    + ", \"operation\": \"CreateInstance\", \"class\": \"CIM_IndicationSubscription\", \"times\": 1}");
            byte[] request = request(RequestBuffers.commandRecord(0, 1, 0, 0), new byte[16]);
            Thread subscribe = new Thread(() -> plugin.processPXPassthroughCommand(request), "subscribe");
            subscribe.start();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(slowSeconds / 2);
            while (objects("CIM_IndicationHandlerCIMXML", "root/interop") == 0 && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            assertEquals("the subscribe did not reach its handler", 1,
                    objects("CIM_IndicationHandlerCIMXML", "root/interop"));

            Object answer = sim.control("POST", "/alerts", "{\"count\": " + alerts + ", \"connections\": 4, "
                    + "\"destination\": " + Json.quote("http://127.0.0.1:5990/test") + "}");
            assertEquals(answer.toString(), (long) alerts, ((Map<?, ?>) answer).get("ok"));
            for (int i = 0; i < alerts; i++) {
                assertNotNull("alert " + i + " did not reach pluginCallback", records.poll(2, TimeUnit.MINUTES));
            }
            assertTrue("the subscribe ended before the alerts were delivered", subscribe.isAlive());

            subscribe.join(TimeUnit.MINUTES.toMillis(WAIT_MINUTES));
            assertFalse(subscribe.isAlive());
            assertEquals("subscribe's retVal", 0, RequestBuffers.retVal(request));
            assertEquals(1, objects("CIM_IndicationSubscription", "root/interop"));
            byte[] unsubscribe = request(RequestBuffers.commandRecord(0, 2, 0, 0), new byte[16]);
            plugin.processPXPassthroughCommand(unsubscribe);
            assertEquals("unsubscribe's retVal", 0, RequestBuffers.retVal(unsubscribe));
        } finally {
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.MINUTES.toMillis(2));
        }
        assertFalse("startCallbackThread did not return", callbackThread.isAlive());
    }
}
