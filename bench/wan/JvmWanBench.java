// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import plugins.CIMPlugin;
import plugins.RequestBuffers;

/**
 * The WAN benchmark's console side: calls through the JVM entry points, timed one by one, and in
 * the same process, round by round, the bare client (wanPeer) making the same calls' CIM requests
 * on a kept-alive connection and with a new connection per call.
 *
 * Cases (each call's user "admin", password BENCH_WAN_PASSWORD):
 *   relay        after an untimed login: bursts of REPS extended relays of 1 KiB
 *                (processPXPassthroughCommand), each timed
 *   login        authenticateUser, alternately to PORT and PORT2 (two servers of the host), so
 *                that no connection of an earlier call can serve it
 *   login-after  a relay (untimed), then authenticateUser to the same server, timed: a login
 *                right after another call
 *   subscribe    after an untimed login and subscribe: subscribes (processPXPassthroughCommand
 *                with the subscribe code), each timed; the objects exist already, as on a console
 *                that subscribes again
 * Writes to standard error: "CASE ours US" per timed call, "CASE peer-MODE-each US ..." per peer
 * run, and at the end "all calls ok" or "FAILED ..." (standard output carries the library's lines).
 *
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmWanBench run HOST PORT PORT2 HOST_NAME REPS ROUNDS
 *            CASES PEER REQUEST_DIR
 *          REQUEST_DIR/CASE/request-* are the requests of one call of the case (login-after uses
 *          login's); PEER is the wanPeer program.
 *        java ... JvmWanBench record HOST PORT RECORDER_ADDRESS LOGIN_PORT RELAY_PORT SUBSCRIBE_PORT
 *            SUBSCRIBE_AGAIN_PORT
 *          One call of each kind as user "peer", through recorders at RECORDER_ADDRESS
 *          (loginRecorder, each passing on to HOST:PORT): a login through the first; a login and a
 *          relay through the second (the relay's request is its last); a subscribe through the
 *          third and another through the fourth, whose requests are those of a subscribe that
 *          finds the objects there already.
 */
public final class JvmWanBench {

    private static final int RELAY_DATA = 1024;
    private static String password;
    // The recorded requests are made as another user, so that the host's log tells the peer's
    // calls from the plug-in's.
    private static String user = "admin";

    static void fail(String what) {
        System.err.println("FAILED: " + what);
        System.exit(1);
    }

    static byte[] loginBlock(String host, String port, String hostName) {
        return RequestBuffers.loginBlock(host, port, user, password.toCharArray(), hostName);
    }

    static void logIn(CIMPlugin plugin, String host, String port, String hostName) {
        int result = plugin.authenticateUser(loginBlock(host, port, hostName));
        if (result != 0) {
            fail("login to " + host + ":" + port + " answered " + result);
        }
    }

    static byte[] relayRequest(String host, String port) {
        byte[] data = new byte[RELAY_DATA];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i * 31 + 7);
        }
        return RequestBuffers.commandRequest(host, port, user, password.toCharArray(),
                RequestBuffers.commandRecord(1, 2, 0x01000000, RELAY_DATA), data);
    }

    static byte[] subscribeRequest(String host, String port) {
        return RequestBuffers.commandRequest(host, port, user, password.toCharArray(),
                RequestBuffers.commandRecord(0, 1, 0, 0), new byte[16]);
    }

    /** One command call; fails the run unless retVal comes back 0. */
    static void command(CIMPlugin plugin, byte[] request, String what) {
        request[RequestBuffers.OFF_RET_VAL] = 0x5A;
        plugin.processPXPassthroughCommand(request);
        if (RequestBuffers.retVal(request) != 0) {
            fail(what + " answered retVal " + RequestBuffers.retVal(request));
        }
    }

    /** One run of the peer; its "peer-MODE-each" line. */
    static String peer(List<String> command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String each = null;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null;) {
                if (line.startsWith("peer-") && line.contains("-each ")) {
                    each = line;
                } else if (!line.startsWith("peer-")) {
                    System.err.println("peer says: " + line);
                }
            }
        }
        if (process.waitFor() != 0 || each == null) {
            fail("the peer failed: " + command);
        }
        return each;
    }

    static List<String> requestFiles(String dir, String kind) {
        File[] files = new File(dir, kind).listFiles((d, name) -> name.startsWith("request-"));
        if (files == null || files.length == 0) {
            fail("no recorded requests in " + dir + "/" + kind);
        }
        Arrays.sort(files);
        List<String> out = new ArrayList<>();
        for (File f : files) {
            out.add(f.getPath());
        }
        return out;
    }

    static void timed(String name, Runnable call) {
        long start = System.nanoTime();
        call.run();
        System.err.println(name + " ours " + (System.nanoTime() - start) / 1000);
    }

    static void run(String[] args) throws Exception {
        String host = args[1];
        String port = args[2];
        String port2 = args[3];
        String hostName = args[4];
        int reps = Integer.parseInt(args[5]);
        int rounds = Integer.parseInt(args[6]);
        String[] cases = args[7].split(",");
        String peerProgram = args[8];
        String requestDir = args[9];

        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        // Warm: the library's first login and relay (code paths, TLS settings, the host's pin).
        logIn(plugin, host, port, hostName);
        command(plugin, relayRequest(host, port), "warm-up relay");
        logIn(plugin, host, port2, hostName);
        for (String kind : cases) {
            List<String> files = requestFiles(requestDir, kind.equals("login-after") ? "login" : kind);
            for (int round = 0; round < rounds; round++) {
                switch (kind) {
                    case "relay": {
                        logIn(plugin, host, port, hostName);
                        byte[] request = relayRequest(host, port);
                        // The host's log tells which connections the burst's requests came on.
                        System.err.println(kind + " burst-start " + System.currentTimeMillis());
                        for (int r = 0; r < reps; r++) {
                            timed(kind, () -> command(plugin, request, "relay"));
                        }
                        System.err.println(kind + " burst-end " + System.currentTimeMillis());
                        break;
                    }
                    case "login": {
                        for (int r = 0; r < reps; r++) {
                            byte[] block = loginBlock(host, r % 2 == 0 ? port : port2, hostName);
                            timed(kind, () -> {
                                int result = plugin.authenticateUser(block);
                                if (result != 0) {
                                    fail("login answered " + result);
                                }
                            });
                        }
                        break;
                    }
                    case "login-after": {
                        logIn(plugin, host, port, hostName);
                        byte[] request = relayRequest(host, port);
                        for (int r = 0; r < reps; r++) {
                            command(plugin, request, "relay before the login");
                            byte[] block = loginBlock(host, port, hostName);
                            timed(kind, () -> {
                                int result = plugin.authenticateUser(block);
                                if (result != 0) {
                                    fail("login answered " + result);
                                }
                            });
                        }
                        break;
                    }
                    case "subscribe": {
                        logIn(plugin, host, port, hostName);
                        byte[] request = subscribeRequest(host, port);
                        command(plugin, request, "first subscribe");
                        for (int r = 0; r < reps; r++) {
                            timed(kind, () -> command(plugin, request, "subscribe"));
                        }
                        break;
                    }
                    default:
                        fail("unknown case " + kind);
                }
                for (String mode : new String[] {"kept", "new"}) {
                    List<String> command = new ArrayList<>(List.of(peerProgram, "--host", host, "--port", port,
                            "--calls", Integer.toString(reps), "--mode", mode));
                    command.addAll(files);
                    System.err.println(kind + " " + peer(command));
                }
            }
        }
        System.err.println("all calls ok");
    }

    static void record(String[] args) {
        String host = args[1];
        String port = args[2];
        String recorder = args[3];
        user = "peer";
        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        logIn(plugin, recorder, args[4], "");
        // A relay needs the command services of a login to the same server: the relay's
        // recorder also records that login, whose requests come first.
        logIn(plugin, recorder, args[5], "");
        command(plugin, relayRequest(recorder, args[5]), "recorded relay");
        logIn(plugin, host, port, "");
        command(plugin, subscribeRequest(recorder, args[6]), "recorded first subscribe");
        command(plugin, subscribeRequest(recorder, args[7]), "recorded subscribe");
        System.err.println("all calls ok");
    }

    public static void main(String[] args) throws Exception {
        password = System.getenv("BENCH_WAN_PASSWORD");
        if (password == null || password.isEmpty()) {
            fail("BENCH_WAN_PASSWORD is not set");
        }
        if (args.length == 10 && args[0].equals("run")) {
            run(args);
        } else if (args.length == 8 && args[0].equals("record")) {
            record(args);
        } else {
            System.err.println("usage: JvmWanBench run HOST PORT PORT2 HOST_NAME REPS ROUNDS CASES PEER REQUEST_DIR");
            System.err.println("       JvmWanBench record HOST PORT RECORDER_ADDRESS LOGIN_PORT RELAY_PORT"
                    + " SUBSCRIBE_PORT SUBSCRIBE_AGAIN_PORT");
            System.exit(2);
        }
        System.exit(0);
    }
}
