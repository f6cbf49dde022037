// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

import plugins.CIMPlugin;
import plugins.RequestBuffers;

/**
 * What one relayed command costs the console's JVM when the server's answer is large or hostile:
 * after a login through the first target's stub, a few plain commands warm the process up; then
 * for each target, after a login through its stub, one command goes to it (which answers it with its canned answer: normal, of
 * a given data size, or hostile), and the peak resident size above the size before it, the time and
 * the status the relay gave are printed. Results go to standard error (standard output carries the
 * library's lines).
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmHostileBench PASSWORD NAME:PORT:DATA...
 */
public final class JvmHostileBench {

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

    static void logIn(CIMPlugin plugin, String port, String password) {
        byte[] login = RequestBuffers.loginBlock("127.0.0.1", port, "admin", password.toCharArray(), "cimtest");
        if (plugin.authenticateUser(login) != 0) {
            System.err.println("login through the stub on port " + port + " FAILED");
            System.exit(1);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: JvmHostileBench PASSWORD NAME:PORT:DATA...");
            System.exit(2);
        }
        String password = args[0];
        CIMPlugin.loadLibrary();
        CIMPlugin plugin = new CIMPlugin();
        String firstPort = args[1].split(":")[1];
        logIn(plugin, firstPort, password);
        byte[] warm = command(firstPort, password, 1024);
        for (int i = 0; i < 5; i++) {
            plugin.processPXPassthroughCommand(warm);
        }
        for (int k = 1; k < args.length; k++) {
            String[] target = args[k].split(":");
            logIn(plugin, target[1], password);
            int data = Integer.parseInt(target[2]);
            byte[] request = command(target[1], password, data);
            request[RequestBuffers.OFF_RET_VAL] = 0x5A;
            System.gc();
            Files.write(Paths.get("/proc/self/clear_refs"), "5".getBytes(StandardCharsets.US_ASCII));
            long before = statusKiB("VmRSS");
            long start = System.nanoTime();
            plugin.processPXPassthroughCommand(request);
            double ms = (System.nanoTime() - start) / 1e6;
            long peak = statusKiB("VmHWM");
            System.err.printf("%-12s peak +%.1f MB, %.1f ms, status %d%n", target[0], (peak - before) * 1024 / 1e6, ms,
                    RequestBuffers.retVal(request));
        }
    }
}
