// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.List;
import java.util.Map;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Subscribing to and unsubscribing from alerts through processPXPassthroughCommand, after a login,
 * against the simulator: the three objects appear under the names the command entry builds, with
 * the listener's address as destination, and go again. In the namespace the local host name
 * "cimtest" resolves to 127.0.0.1.
 */
@RunsInNetworkNamespace
public class SubscriptionTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Sub-Secret-8164";
    private static final String NAME = "127.0.0.1_127.0.0.1";
    private static final String[] CLASSES = {
        "CIM_IndicationFilter", "CIM_IndicationHandlerCIMXML", "CIM_IndicationSubscription",
    };
    private static HostSim sim;

    @BeforeClass
    public static void startAndLogIn() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"admin\": " + Json.quote(PASSWORD) + "}}", true);
        byte[] block = RequestBuffers.loginBlock("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), "cimtest");
        assertEquals(0, plugin.authenticateUser(block));
    }

    @AfterClass
    public static void stopSimulator() {
        if (sim != null) {
            sim.close();
        }
    }

    @Before
    public void resetSimulator() throws Exception {
        sim.control("POST", "/reset", null);
    }

    /** Sends the subscribe (cmd 1) or unsubscribe (cmd 2) request; returns what was written. */
    private static String send(int cmd) throws Exception { return send(cmd, 0); }

    /** As {@link #send(int)}, and checks the outcome the request carries back in retVal. */
    private static String send(int cmd, int expectedRetVal) throws Exception {
        byte[] record = RequestBuffers.commandRecord(0, cmd, 0, 0);
        byte[] request = RequestBuffers.commandRequest("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), record,
                new byte[16]);
        ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL, 0x5A5A5A5A);
        long mark = outputMark();
        plugin.processPXPassthroughCommand(request);
        String written = outputSince(mark);
        assertEquals("retVal\n" + written, expectedRetVal, RequestBuffers.retVal(request));
        assertFalse("the password reached the output", written.contains(PASSWORD));
        return written;
    }

    private static List<Map<String, Object>> objects(String className) throws Exception {
        return sim.objects(className);
    }

    private static Object property(Map<String, Object> object, String name) {
        return HostSim.property(object, name);
    }

    @Test
    public void subscribeCreatesTheThreeObjectsAndUnsubscribeRemovesThem() throws Exception {
        String out = send(1);
        assertFalse(out, out.contains("already exists"));
        for (String className : CLASSES) {
            assertEquals(className + "\n" + out, 1, objects(className).size());
        }
        Map<String, Object> filter = objects("CIM_IndicationFilter").get(0);
        assertEquals(NAME, property(filter, "Name"));
        assertEquals("qor/qorov13", property(filter, "SourceNamespace"));
        Map<String, Object> handler = objects("CIM_IndicationHandlerCIMXML").get(0);
        assertEquals(NAME, property(handler, "Name"));
        assertEquals("http://127.0.0.1:5990/test", property(handler, "Destination"));

        out = send(2);
        assertFalse(out, out.contains("Exception"));
        for (String className : CLASSES) {
            assertEquals(className + " left after unsubscribing\n" + out, 0, objects(className).size());
        }
    }

    @Test
    public void aRefusedSubscriptionIsReportedAndUnsubscribingRemovesTheRest() throws Exception {
        // As a server without an indication provider for the alert class answers.
        sim.control("POST", "/faults",
            "{\"kind\": \"cim_error\", \"code\": 7, \"operation\": \"CreateInstance\","
                + " \"class\": \"CIM_IndicationSubscription\"}");
        String out = send(1, 5);
        assertTrue(out, out.contains("Exception in createIndicationSubscription: CIM_ERR_NOT_SUPPORTED"));
        assertEquals(1, objects("CIM_IndicationFilter").size());
        // The filter and handler go; the subscription that was never made is reported missing.
        out = send(2, 6);
        for (String className : CLASSES) {
            assertEquals(className + " left\n" + out, 0, objects(className).size());
        }
    }

    @Test
    public void anUnreachableHostIsReportedWithoutTouchingIt() throws Exception {
        byte[] record = RequestBuffers.commandRecord(0, 1, 0, 0);
        byte[] request = RequestBuffers.commandRequest(
            "127.0.0.1", "5988", "admin", PASSWORD.toCharArray(), record, new byte[16]);
        long mark = outputMark();
        plugin.processPXPassthroughCommand(request);
        String out = outputSince(mark);
        assertEquals(out, 1, RequestBuffers.retVal(request));
        assertTrue(out, out.contains("subscribeToAEN: Connect failed \n"));
    }
}
