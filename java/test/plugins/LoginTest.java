// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.util.List;
import java.util.Map;

import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * authenticateUser, checkHeartBeat and getControllerNames through the JVM against the simulator.
 * Logins look the server up by SLP, hence the namespace; the simulator listens on a fixed
 * four-digit port there, as the login block's port field holds four digits at most.
 */
@RunsInNetworkNamespace
public class LoginTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String ADMIN_PASSWORD = "Jvm-Adm1n-Secret-3391";
    private static final String READER_PASSWORD = "Jvm-Re4der-Secret-7720";
    private static final String OTHER_HOST = "127.0.0.2";
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        // "decoy" stands first, on a port whose text begins with the host's port; "other" is a second
        // host whose fourth command service has a LibType without a slot.
        sim = new HostSim("{\"users\": {\"admin\": " + Json.quote(ADMIN_PASSWORD)
                + ", \"reader\": {\"password\": " + Json.quote(READER_PASSWORD) + ", \"permission\": 1}},"
                + " \"servers\": [{\"name\": \"decoy\", \"port\": " + PORT + "0,"
                + " \"namespaces\": {\"vendor\": \"qor/qorov12\", \"interop\": \"root/pg_interop\"}},"
                + " {\"name\": \"host\", \"port\": " + PORT + "},"
                + " {\"name\": \"other\", \"address\": \"" + OTHER_HOST + "\", \"port\": " + PORT + ","
                + " \"command_service\": {\"lib_types\": [0, 1, 2, 3]}}]}",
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

    private static byte[] block(String port, String user, String password) {
        return block("127.0.0.1", port, user, password);
    }

    private static byte[] block(String host, String port, String user, String password) {
        return RequestBuffers.loginBlock(host, port, user, password.toCharArray(), "cimtest");
    }

    private static int login(String port, String user, String password, StringBuilder output) throws Exception {
        return login("127.0.0.1", port, user, password, output);
    }

    /** Logs in and checks that the array came back unchanged and the password was written nowhere. */
    private static int login(String host, String port, String user, String password, StringBuilder output)
        throws Exception {
        byte[] buffer = block(host, port, user, password);
        byte[] before = buffer.clone();
        long mark = outputMark();
        int result = plugin.authenticateUser(buffer);
        String written = outputSince(mark);
        output.append(written);
        assertArrayEquals("the login block must come back unchanged", before, buffer);
        assertFalse("the password reached the output:\n" + written, written.contains(password));
        return result;
    }

    private static boolean logged(String method) throws Exception {
        for (Map<String, Object> entry : sim.log()) {
            if (method.equals(entry.get("method"))) {
                return true;
            }
        }
        return false;
    }

    @Test
    public void loginWithValidCredentialsGivesZeroAndTheControllers() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 0, login(PORT, "admin", ADMIN_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("Initialise host name to cimtest\n"));
        assertTrue(out.toString(), out.toString().contains("ret val = 0\n"));
        assertArrayEquals(new String[] {"C0", "C1", "U0"}, plugin.getControllerNames());
    }

    @Test
    public void wrongPasswordGivesOneWithoutAPermissionCheck() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 1, login(PORT, "admin", "Jvm-Wr0ng-Guess-5150", out));
        assertTrue(out.toString(), out.toString().contains("Authenticate Exception: "));
        assertFalse("CheckPermissions was called after refused credentials", logged("CheckPermissions"));
    }

    @Test
    public void readOnlyUserGivesTwo() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 2, login(PORT, "reader", READER_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("No write permissions for this user\n"));
    }

    @Test
    public void loginTakesTheNamespacesOfTheServerOnExactlyItsPort() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 0, login(PORT, "admin", ADMIN_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("ret val = 0\n"));
        // The decoy's vendor namespace does not exist on this server: its controllers come only from
        // the namespace its own advertisement names.
        assertArrayEquals(new String[] {"C0", "C1", "U0"}, plugin.getControllerNames());
        for (Map<String, Object> entry : sim.log()) {
            assertFalse("a request reached the decoy: " + entry,
                "decoy".equals(entry.get("server")) && entry.containsKey("http_method"));
        }
    }

    @Test
    public void failingPermissionCheckOnAHostWithTheServiceGivesTwo() throws Exception {
        sim.control(
            "POST", "/faults", "{\"kind\": \"cim_error\", \"code\": 1, \"method\": \"CheckPermissions\"}");
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 2, login(PORT, "admin", ADMIN_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("Exception in checking user permissions..."));
    }

    @Test
    public void hostWithoutTheAuthorisationServiceGivesZero() throws Exception {
        sim.control("POST", "/scenario", "{\"auth_service\": false}");
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 0, login(PORT, "admin", ADMIN_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("Exception in checking user permissions..."));
    }

    @Test
    public void commandsAfterALoginToAnotherHostUseNoServicePathOfTheFirst() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 0, login(PORT, "admin", ADMIN_PASSWORD, out));
        assertEquals(out.toString(), 0, login(OTHER_HOST, PORT, "admin", ADMIN_PASSWORD, out));
        sim.control("POST", "/log/clear", null);
        // LibType 4: the first host has a service for it (svc3), the other host's svc3 is LibType 3.
        byte[] request = RequestBuffers.commandRequest(OTHER_HOST, PORT, "admin",
            ADMIN_PASSWORD.toCharArray(), RequestBuffers.commandRecord(1, 5, 0x04000001, 0), new byte[16]);
        long mark = outputMark();
        plugin.processPXPassthroughCommand(request);
        String written = outputSince(mark);
        assertTrue(written, written.contains("No matching PravixCommandService reference found\n"));
        assertFalse(
            "a command was sent to a service path of another login: " + sim.log(), logged("InvokeCommandEx"));
    }

    @Test
    public void unreachableServerGivesThree() throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 3, login("5988", "admin", ADMIN_PASSWORD, out));
        assertTrue(out.toString(), out.toString().contains("Authenticate: connect failed\n"));
    }

    @Test
    public void heartBeatIsZeroAndLeavesTheArrayAlone() throws Exception {
        byte[] buffer = block(PORT, "admin", ADMIN_PASSWORD);
        byte[] before = buffer.clone();
        assertEquals(0, plugin.checkHeartBeat(buffer));
        assertArrayEquals(before, buffer);
        List<Map<String, Object>> requests = sim.log();
        for (Map<String, Object> entry : requests) {
            assertFalse("the heartbeat contacted the server: " + entry, entry.containsKey("operation"));
        }
    }
}
