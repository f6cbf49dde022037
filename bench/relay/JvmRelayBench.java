// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

import plugins.CIMPlugin;
import plugins.RequestBuffers;

/**
 * The extended relay through the JVM entry point against its floor, in one run: after a login to
 * a stub CIM server (relayStub, which passes the login's requests to the simulator and answers
 * every InvokeCommandEx itself with a canned answer of the same size), processPXPassthroughCommand
 * sends a command with DATA bytes to it;
 * the floor is relayFloor, a bare OpenSSL client sending the very same request bytes to the same
 * stub. Batches of each alternate; the figures are the medians of all calls and their ratio. Then
 * the peak memory of one command: the process's high-water mark is reset, one command with
 * MEM_DATA bytes runs, and the peak above the resident size before it is reported as a multiple
 * of the payload. Results go to standard error (standard output carries the library's lines).
 * A target named "resumed..." is a stub that lets the relay resume its TLS session: the relay is
 * still timed against the floor's full handshakes, and the floor resuming its own session is
 * measured beside it for reference.
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmRelayBench PASSWORD FLOOR REPS ROUNDS
 *            NAME:PORT:DATA:REQUEST_FILE... [memory PORT:DATA]
 */
public final class JvmRelayBench {

    private static boolean allGood = true;

    private static void check(boolean ok, String what) {
        System.err.printf("  %-62s %s%n", what, ok ? "ok" : "FAILED");
        allGood &= ok;
    }

    static long statusKiB(String field) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith(field + ":")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    static byte[] command(String port, String password, int data) {
        byte[] dataArea = new byte[data];
        for (int i = 0; i < data; i++) {
            dataArea[i] = (byte) (i * 31 + 7);
        }
        return RequestBuffers.commandRequest("127.0.0.1", port, "admin", password.toCharArray(),
                RequestBuffers.commandRecord(1, 2, 0x01000000, data), dataArea);
    }

    /** One relay call; true when it came back with status 0 and the stub's answer written back. */
    static boolean relay(CIMPlugin plugin, byte[] request) {
        request[RequestBuffers.OFF_RET_VAL] = 0x5A;
        request[RequestBuffers.OFF_DATA_AREA] = 0;
        plugin.processPXPassthroughCommand(request);
        return RequestBuffers.retVal(request) == 0 && request[RequestBuffers.OFF_DATA_AREA] == 5;
    }

    static double floorBatch(String floor, String port, String file, int reps, boolean resume) throws Exception {
        List<String> command = new ArrayList<>(List.of(floor, "--port", port, "--request", file, "--reps",
                Integer.toString(reps)));
        if (resume) {
            command.add("--resume");
        }
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String result = null;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null;) {
                if (line.startsWith("floor ")) {
                    result = line;
                } else {
                    System.err.println("  " + line);
                }
            }
        }
        check(process.waitFor() == 0 && result != null, "floor on port " + port);
        return result == null ? Double.NaN : Double.parseDouble(result.split(" ")[1]);
    }

    static void logIn(CIMPlugin plugin, String port, String password) {
        byte[] login = RequestBuffers.loginBlock("127.0.0.1", port, "admin", password.toCharArray(), "cimtest");
        check(plugin.authenticateUser(login) == 0, "login through the stub on port " + port);
    }

    static double median(List<Double> values) {
        List<Double> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        return sorted.get(sorted.size() / 2);
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 5) {
            System.err.println("usage: JvmRelayBench PASSWORD FLOOR REPS ROUNDS NAME:PORT:DATA:FILE... [memory PORT:DATA]");
            System.exit(2);
        }
        String password = args[0];
        String floor = args[1];
        int reps = Integer.parseInt(args[2]);
        int rounds = Integer.parseInt(args[3]);

        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        for (int k = 4; k < args.length; k++) {
            if (args[k].equals("memory")) {
                String[] target = args[++k].split(":");
                logIn(plugin, target[0], password);
                int data = Integer.parseInt(target[1]);
                byte[] request = command(target[0], password, data);
                check(relay(plugin, request), "warm-up command of " + data + " bytes");
                System.gc();
                Files.write(Paths.get("/proc/self/clear_refs"), "5".getBytes(StandardCharsets.US_ASCII));
                long before = statusKiB("VmRSS");
                boolean ok = relay(plugin, request);
                long peak = statusKiB("VmHWM");
                long after = statusKiB("VmRSS");
                double multiple = (peak - before) * 1024.0 / data;
                System.err.printf("memory, one command of %d bytes: RSS %d KiB before, peak %d KiB, %d KiB after:"
                        + " peak - before = %.2f x the payload%n", data, before, peak, after, multiple);
                check(ok, "the command came back with status 0 and its answer");
                check(multiple <= 6.0, "peak at most the resident size before plus 6 x the payload");
                continue;
            }
            String[] target = args[k].split(":");
            String name = target[0];
            String port = target[1];
            logIn(plugin, port, password);
            int data = Integer.parseInt(target[2]);
            String file = target[3];
            boolean resumed = name.startsWith("resumed");
            byte[] request = command(port, password, data);
            boolean ok = true;
            for (int w = 0; w < 5; w++) {
                ok &= relay(plugin, request);
            }
            check(ok, "warm-up: " + data + " bytes relayed with status 0 and the answer written back");
            List<Double> jvm = new ArrayList<>();
            List<Double> floors = new ArrayList<>();
            List<Double> resumedFloors = new ArrayList<>();
            for (int round = 0; round < rounds; round++) {
                for (int r = 0; r < reps; r++) {
                    long start = System.nanoTime();
                    ok &= relay(plugin, request);
                    jvm.add((System.nanoTime() - start) / 1000.0);
                }
                floors.add(floorBatch(floor, port, file, reps, false));
                if (resumed) {
                    resumedFloors.add(floorBatch(floor, port, file, reps, true));
                }
            }
            check(ok, "every call relayed with status 0 and the answer written back");
            double relayMedian = median(jvm);
            double floorMedian = median(floors);
            System.err.printf("%-16s %8d bytes: relay through the JVM %9.1f us, bare OpenSSL client (full handshake)"
                    + " %9.1f us, ratio %.3f (floor medians by round:%s)%n", name, data, relayMedian, floorMedian,
                    relayMedian / floorMedian,
                    floors.stream().map(f -> String.format(" %.0f", f)).reduce("", String::concat));
            if (resumed) {
                double resumedMedian = median(resumedFloors);
                System.err.printf("%-16s %8d bytes: for reference, the bare client resuming its own session %9.1f us"
                        + " (relay / that: %.3f)%n", name, data, resumedMedian, relayMedian / resumedMedian);
            }
        }
        System.err.println(allGood ? "all checks held" : "SOME CHECKS FAILED");
        System.exit(allGood ? 0 : 1);
    }
}
