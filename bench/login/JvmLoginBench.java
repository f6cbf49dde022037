// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import plugins.CIMPlugin;
import plugins.RequestBuffers;

/**
 * Logins through the JVM entry point against their peer, in one process: authenticateUser with a
 * login block for ADDRESS:PORT, user admin, the password from BENCH_LOGIN_PASSWORD and host name
 * HOST_NAME (the name the host's SLP advertisement may give), WARMUP times untimed, then ROUNDS
 * rounds of REPS timed logins each followed by one run of the peer command (loginPeer, which makes
 * the same CIM operations REPS times itself). Every login must return 0.
 * Writes to standard error, one line each: "login US" per timed login, the peer's "peer-each US ..."
 * line (and any other "peer...-each" line, such as "peer-resumed-each") per round, and at the end "logins ok" or "FAILED ..." (standard output carries the library's
 * lines).
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmLoginBench ADDRESS PORT HOST_NAME WARMUP REPS ROUNDS
 *            PEER_COMMAND...
 */
public final class JvmLoginBench {

    /** One run of the peer command; its "...-each" lines, at least one of them "peer-each". */
    static String peerRound(List<String> command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        StringBuilder each = new StringBuilder();
        boolean full = false;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null;) {
                if (line.startsWith("peer") && line.contains("-each ")) {
                    each.append(each.length() == 0 ? "" : "\n").append(line);
                    full |= line.startsWith("peer-each ");
                } else if (!line.startsWith("peer")) {
                    System.err.println("peer says: " + line);
                }
            }
        }
        int status = process.waitFor();
        if (status != 0 || !full) {
            throw new IllegalStateException("the peer failed (status " + status + ")");
        }
        return each.toString();
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 7) {
            System.err.println("usage: JvmLoginBench ADDRESS PORT HOST_NAME WARMUP REPS ROUNDS PEER_COMMAND...");
            System.exit(2);
        }
        String password = System.getenv("BENCH_LOGIN_PASSWORD");
        if (password == null || password.isEmpty()) {
            System.err.println("BENCH_LOGIN_PASSWORD is not set");
            System.exit(2);
        }
        String address = args[0];
        String port = args[1];
        String hostName = args[2];
        int warmup = Integer.parseInt(args[3]);
        int reps = Integer.parseInt(args[4]);
        int rounds = Integer.parseInt(args[5]);
        List<String> peer = new ArrayList<>(Arrays.asList(args).subList(6, args.length));

        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        byte[] block = RequestBuffers.loginBlock(address, port, "admin", password.toCharArray(), hostName);
        for (int w = 0; w < warmup; w++) {
            int result = plugin.authenticateUser(block.clone());
            if (result != 0) {
                System.err.println("FAILED: warm-up login answered " + result);
                System.exit(1);
            }
        }
        for (int round = 0; round < rounds; round++) {
            for (int r = 0; r < reps; r++) {
                byte[] login = block.clone();
                long start = System.nanoTime();
                int result = plugin.authenticateUser(login);
                long micros = (System.nanoTime() - start) / 1000;
                if (result != 0) {
                    System.err.println("FAILED: login answered " + result);
                    System.exit(1);
                }
                System.err.println("login " + micros);
            }
            System.err.println(peerRound(peer));
        }
        System.err.println("logins ok");
    }
}
