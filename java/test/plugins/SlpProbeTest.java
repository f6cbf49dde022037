// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.util.HashSet;
import java.util.Map;
import java.util.Set;

import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The login's namespace probe through authenticateUser, for hosts that SLP reaches in other ways:
 * one listed by its name only, one whose agent answers only requests sent to it (multicast does
 * not reach it), and one with no SLP agent at all. Each host keeps its classes in a namespace that
 * only its SLP attributes name, so listing the controllers shows where the namespaces came from.
 */
@RunsInNetworkNamespace
public class SlpProbeTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Pr0be-Secret-4471";
    private static final String BY_NAME = "127.0.0.2";
    private static final String DIRECT_ONLY = "127.0.0.3";
    private static final String NO_AGENT = "127.0.0.4";
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        // "cimtest" is the test namespace's own name for 127.0.0.1; the probe only compares it
        // with what SLP lists, and the login connects to the address.
        sim = new HostSim("{\"users\": {\"admin\": " + Json.quote(PASSWORD) + "},"
                + " \"namespaces\": {\"vendor\": \"root/qorov13\"},"
                + " \"servers\": ["
                + "{\"name\": \"byname\", \"address\": \"" + BY_NAME + "\", \"port\": " + PORT + ","
                + " \"slp\": {\"host_name\": \"cimtest\"}},"
                + " {\"name\": \"directonly\", \"address\": \"" + DIRECT_ONLY + "\", \"port\": " + PORT + ","
                + " \"slp\": {\"multicast\": false}},"
                + " {\"name\": \"noagent\", \"address\": \"" + NO_AGENT + "\", \"port\": " + PORT + ","
                + " \"slp\": {\"agent\": false}}]}",
            true);
    }

    @AfterClass
    public static void stopSimulator() {
        if (sim != null) {
            sim.close();
        }
    }

    @Before
    public void resetSimulator() throws Exception {
        sim.control("POST", "/reset?log=1", null);
    }

    private static String login(String host, String hostName) throws Exception {
        byte[] buffer = RequestBuffers.loginBlock(host, PORT, "admin", PASSWORD.toCharArray(), hostName);
        long mark = outputMark();
        int result = plugin.authenticateUser(buffer);
        String written = outputSince(mark);
        assertEquals(written, 0, result);
        assertFalse("the password reached the output:\n" + written, written.contains(PASSWORD));
        return written;
    }

    /** The XIDs of the multicast service requests the host simulator's agents heard. */
    private static Set<Object> multicastRequests() throws Exception {
        Set<Object> xids = new HashSet<>();
        for (Map<String, Object> entry : sim.log()) {
            if ("slp".equals(entry.get("event")) && "SrvRqst".equals(entry.get("function"))
                && Boolean.TRUE.equals(entry.get("multicast"))) {
                xids.add(entry.get("xid"));
            }
        }
        return xids;
    }

    private static void assertInOrder(String written, String... lines) {
        int at = 0;
        for (String line : lines) {
            int found = written.indexOf(line + "\n", at);
            assertTrue("\"" + line + "\" missing or out of order in:\n" + written, found >= 0);
            at = found + line.length() + 1;
        }
    }

    @Test
    public void aHostListedByNameIsFoundOnTheSecondTryFromOneLookup() throws Exception {
        String written = login(BY_NAME, "cimtest");
        assertInOrder(written, "Initialise host name to cimtest", "ret val = -1", "Trying with hostname ",
            "ret val = 0");
        assertFalse(written, written.contains("SLP does not find the server."));
        assertArrayEquals(new String[] {"C0", "C1", "U0"}, plugin.getControllerNames());
        assertEquals("one lookup answered both tries", 1, multicastRequests().size());
    }

    @Test
    public void aHostThatMulticastDoesNotReachGivesItsNamespacesToTheDirectRequest() throws Exception {
        // The name given is the one another host lists itself by: the host's own answer, which
        // names the address, wins over it.
        String written = login(DIRECT_ONLY, "cimtest");
        assertInOrder(written, "Initialise host name to cimtest", "ret val = 0");
        assertFalse(written, written.contains("Trying with hostname "));
        assertArrayEquals(new String[] {"C0", "C1", "U0"}, plugin.getControllerNames());
    }

    @Test
    public void aHostWithoutAnAgentGetsTheDefaultNamespacesAfterOneLookup() throws Exception {
        String written = login(NO_AGENT, "esx-none");
        assertInOrder(written, "ret val = -1", "Trying with hostname ", "ret val = -1",
            "SLP does not find the server.");
        assertEquals(1, multicastRequests().size());
        // The defaults are not where this host keeps its classes.
        assertArrayEquals(new String[0], plugin.getControllerNames());
    }
}
