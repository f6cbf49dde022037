// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Through the JVM: what the library writes is one whole line per message, with values from the
 * server escaped, and a server accepted because its certificate verifies is pinned, so that a
 * later certificate that does not verify is refused.
 */
@RunsInNetworkNamespace
public class OutputAndTrustTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Tru5t-Secret-6620";
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        // A server certificate of our own, trusted through trusted_servers.pem in the working directory.
        Path dir = Files.createTempDirectory("trusted-host");
        Path cert = dir.resolve("host.cert");
        Path key = dir.resolve("host.key");
        Process openssl = new ProcessBuilder("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=cimtest", "-addext", "subjectAltName=IP:127.0.0.1,DNS:cimtest",
                "-keyout", key.toString(), "-out", cert.toString()).redirectErrorStream(true).start();
        openssl.getInputStream().readAllBytes();
        assertEquals("openssl req", 0, openssl.waitFor());
        Files.copy(cert, Paths.get("trusted_servers.pem"));
        Files.deleteIfExists(Paths.get("known_servers"));
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"admin\": " + Json.quote(PASSWORD) + "},"
                + " \"orvane\": [\"C0\\nAdded Name FORGEDto list\", \"C1\\u001b[2J\"], \"ulvar\": []}", true,
                List.of("--cert", cert.toString(), "--key", key.toString()));
    }

    @AfterClass
    public static void stopSimulator() throws Exception {
        if (sim != null) {
            sim.close();
        }
        Files.deleteIfExists(Paths.get("trusted_servers.pem"));
        Files.deleteIfExists(Paths.get("known_servers"));
    }

    private static int login(StringBuilder output) throws Exception {
        byte[] buffer = RequestBuffers.loginBlock("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), "cimtest");
        long mark = outputMark();
        int result = plugin.authenticateUser(buffer);
        output.append(outputSince(mark));
        return result;
    }

    private static boolean hasControlCharacterBesidesLineEnds(String text) {
        for (char c : text.toCharArray()) {
            if ((c < 0x20 && c != '\n') || c == 0x7f) {
                return true;
            }
        }
        return false;
    }

    @Test
    public void verifiedHostIsPinnedAndItsNamesAreEscapedAndALaterUnverifiableCertificateIsRefused()
            throws Exception {
        StringBuilder out = new StringBuilder();
        assertEquals(out.toString(), 0, login(out));
        assertFalse("a verified host was trusted on first use:\n" + out, out.toString().contains("on first use"));
        String pins = new String(Files.readAllBytes(Paths.get("known_servers")), StandardCharsets.UTF_8);
        assertTrue(pins, pins.startsWith("127.0.0.1:" + PORT + " sha256:"));

        long mark = outputMark();
        String[] names = plugin.getControllerNames();
        String listed = outputSince(mark);
        assertArrayEquals("the names reach the console as the server sent them",
                new String[] {"C0\nAdded Name FORGEDto list", "C1\u001b[2J"}, names);
        assertTrue(listed, listed.contains("Added Name C0\\nAdded Name FORGEDto listto list\n"));
        assertTrue(listed, listed.contains("Added Name C1\\x1b[2Jto list\n"));
        assertFalse(listed, listed.contains("\nAdded Name FORGEDto list\n"));
        assertFalse(listed, hasControlCharacterBesidesLineEnds(listed));

        // The host now shows a self-signed certificate that nothing trusts.
        sim.control("POST", "/cert", null);
        StringBuilder again = new StringBuilder();
        assertEquals(again.toString(), 3, login(again));
        assertTrue(again.toString(), again.toString().contains("has changed"));
        assertEquals("the pin is kept", pins,
                new String(Files.readAllBytes(Paths.get("known_servers")), StandardCharsets.UTF_8));
    }
}
