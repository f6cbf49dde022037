// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The TCP connections the host accepts for each call of the console's flow: the first call opens
 * one, and every later call to the same host, port and user goes on it, however many operations
 * it makes (a login's credentials probe, permission check and command-service detection; a
 * subscribe's local address, lookups and creations). The counts go to standard output as one
 * line, for the record. A connection lost before the request went out is made again; a request
 * sent is never sent again.
 */
@RunsInNetworkNamespace
public class ConnectionsPerCallTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Count-Secret-2290";
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"admin\": " + Json.quote(PASSWORD) + "}}", true);
    }

    @AfterClass
    public static void stopSimulator() {
        if (sim != null) {
            sim.close();
        }
    }

    private interface Call {
        void run() throws Exception;
    }

    @SuppressWarnings("unchecked")
    private static long accepted() throws Exception {
        Map<String, Object> answer = (Map<String, Object>) sim.control("GET", "/servers", null);
        Map<String, Object> server = ((List<Map<String, Object>>) answer.get("servers")).get(0);
        return ((Number) server.get("connections")).longValue();
    }

    private static long connectionsOf(Call call) throws Exception {
        long before = accepted();
        call.run();
        return accepted() - before;
    }

    private static void logIn() {
        byte[] block = RequestBuffers.loginBlock("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), "cimtest");
        assertEquals(0, plugin.authenticateUser(block));
    }

    /** A command request; returns its retVal. */
    private static int command(int cmdType, int cmd, int ctrlId, int dataSize) {
        byte[] record = RequestBuffers.commandRecord(cmdType, cmd, ctrlId, dataSize);
        byte[] request = RequestBuffers.commandRequest("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), record,
                new byte[Math.max(dataSize, 16)]);
        plugin.processPXPassthroughCommand(request);
        return RequestBuffers.retVal(request);
    }

    @Before
    public void resetSimulator() throws Exception {
        sim.control("POST", "/reset?log=1", null);
    }

    private static long logged(String method) throws Exception {
        long count = 0;
        for (Map<String, Object> entry : sim.log()) {
            if (method.equals(entry.get("method"))) {
                count++;
            }
        }
        return count;
    }

    @Test
    public void aConnectionResetBeforeTheCommandIsMadeAgainAndACommandSentIsNotSentAgain() throws Exception {
        logIn();
        // The host restarts: the kept connection is gone, and the next two it accepts are reset.
        sim.control("POST", "/restart", null);
        sim.control("POST", "/faults", "{\"kind\": \"reset\", \"times\": 2}");
        assertEquals(3L, connectionsOf(() -> assertEquals(0, command(1, 0, 0x01000000, 8))));
        assertEquals(1L, logged("InvokeCommandEx"));

        // The host runs the command but its answer is lost: the command is not sent again. It
        // went on the connection kept from the command before.
        sim.control("POST", "/reset?log=1", null);
        sim.control("POST", "/faults", "{\"kind\": \"close\", \"method\": \"InvokeCommandEx\"}");
        long mark = outputMark();
        assertEquals(0L, connectionsOf(() -> command(1, 0, 0x01000000, 8)));
        String out = outputSince(mark);
        assertTrue(out, out.contains("processCmdEx: invokeMethod throws exception"));
        assertEquals(1L, logged("InvokeCommandEx"));
    }

    @Test
    public void everyCallOfTheConsolesFlowUsesTheConnectionTheFirstOpened() throws Exception {
        // No connection kept from an earlier test.
        sim.control("POST", "/restart", null);
        Map<String, Long> counts = new LinkedHashMap<>();
        counts.put("login", connectionsOf(ConnectionsPerCallTest::logIn));
        counts.put("controllers", connectionsOf(() -> assertEquals(3, plugin.getControllerNames().length)));
        counts.put("extended relay", connectionsOf(() -> assertEquals(0, command(1, 0, 0x01000000, 8))));
        counts.put("subscribe", connectionsOf(() -> assertEquals(0, command(0, 1, 0, 0))));
        counts.put("unsubscribe", connectionsOf(() -> assertEquals(0, command(0, 2, 0, 0))));
        sim.control("POST", "/scenario", "{\"command_service\": {\"invoke_command_ex\": false}}");
        counts.put("login (classic)", connectionsOf(ConnectionsPerCallTest::logIn));
        counts.put("classic relay", connectionsOf(() -> command(1, 0, 0, 8)));
        System.out.println("connections per call: " + counts);
        for (Map.Entry<String, Long> entry : counts.entrySet()) {
            assertEquals(entry.getKey() + " in " + counts, entry.getKey().equals("login") ? 1L : 0L,
                    (long) entry.getValue());
        }
    }
}
