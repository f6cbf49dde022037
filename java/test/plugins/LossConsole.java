// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The console's operations against a freshly started simulator on a lossy network, for the fault
 * test (tests/fault/lossTest.sh, which sets the loss with nftables before starting this): SLP
 * lookups, logins, relays through InvokeCommandEx, and a burst of alerts from the host to the
 * listener, each alert on a connection of its own as many CIM servers send them. Optionally a
 * partition: every packet dropped for a while, a relay (then a login) started while it lasts, and
 * how long after the heal each went through. Writes one JSON object with what it saw.
 *
 * <pre>
 * LossConsole OUT_JSON RULES_SCRIPT LOSS_PERCENT LOOKUPS LOGINS RELAYS ALERTS RETRY ALERT_TIMEOUT PARTITION_SECONDS
 * </pre>
 *
 * RULES_SCRIPT PERCENT sets the loss (100: a partition). RETRY is how often the host sends an alert
 * again that got no answer; ALERT_TIMEOUT the seconds each attempt waits for its connection and,
 * once its request is sent, for the answer. Needs the source tree (system property cimplugin.source) and runs in
 * a network namespace of its own; the working directory holds the client certificate.
 */
public final class LossConsole {
    private static final String HOST = "127.0.0.1";
    private static final String PORT = "5989";
    private static final String USER = "admin";
    private static final char[] PASSWORD = "Loss-Secret-5521".toCharArray();
    private static final int UNTOUCHED = 0x5A5A5A5A;
    private static final long SETTLE_MILLIS = 3000;

    private final CIMPlugin plugin = new CIMPlugin();
    private final BlockingQueue<byte[]> records = new LinkedBlockingQueue<>();
    private final Map<String, Object> out = new HashMap<>();
    private final String rules;
    private final int loss;
    private HostSim sim;

    private LossConsole(String rules, int loss) {
        this.rules = rules;
        this.loss = loss;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 10) {
            System.err.println("usage: LossConsole OUT_JSON RULES_SCRIPT LOSS_PERCENT LOOKUPS LOGINS RELAYS ALERTS"
                    + " RETRY ALERT_TIMEOUT PARTITION_SECONDS");
            System.exit(2);
        }
        int[] n = Arrays.stream(args, 2, 10).mapToInt(Integer::parseInt).toArray();
        CIMPlugin.loadLibrary();
        LossConsole console = new LossConsole(args[1], n[0]);
        try {
            console.run(n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        } catch (Exception e) {
            // The callback thread may still be parked in the library: end the JVM all the same.
            e.printStackTrace();
            System.exit(1);
        }
        Files.write(Paths.get(args[0]), (toJson(console.out) + "\n").getBytes(StandardCharsets.UTF_8));
        System.exit(0);
    }

    /** Maps, lists, numbers, booleans and texts (without characters that need escaping). */
    private static String toJson(Object value) {
        if (value instanceof Map) {
            List<String> members = new ArrayList<>();
            for (Map.Entry<?, ?> e : new java.util.TreeMap<>((Map<?, ?>) value).entrySet()) {
                members.add("\"" + e.getKey() + "\": " + toJson(e.getValue()));
            }
            return "{" + String.join(", ", members) + "}";
        }
        if (value instanceof List) {
            List<String> items = new ArrayList<>();
            for (Object item : (List<?>) value) {
                items.add(toJson(item));
            }
            return "[" + String.join(", ", items) + "]";
        }
        if (value instanceof String) {
            return "\"" + value + "\"";
        }
        return String.valueOf(value);
    }

    private void run(int lookups, int logins, int relays, int alerts, int retry, int alertTimeout, int partition)
            throws Exception {
        // Alerts count only from this host; the login would make it the session's server too, but
        // a failed login must not make its alerts look lost.
        Files.write(Paths.get("alert_senders"), (HOST + "\n").getBytes(StandardCharsets.UTF_8));
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"" + USER + "\": " + Json.quote(new String(PASSWORD))
                + "}}", true);
        try {
            setLoss(loss);
            out.put("loss", loss);
            lookups(lookups);
            logins(logins);
            if (!plugin.initCIMPlugin()) {
                throw new IllegalStateException("initCIMPlugin failed");
            }
            plugin.setEventListener(records::add);
            byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
            Thread callback = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
            callback.start();
            plugin.startIndicationListener();
            relays(relays);
            alerts(alerts, retry, alertTimeout);
            if (partition > 0) {
                partition(partition);
            }
            setLoss(0);
            plugin.stopIndicationListener();
            CIMPlugin.stopCallbackThread();
            callback.join(TimeUnit.MINUTES.toMillis(1));
        } finally {
            setLoss(0);
            sim.close();
        }
    }

    private void setLoss(int percent) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(rules, Integer.toString(percent)).inheritIO().start();
        if (p.waitFor() != 0) {
            throw new IOException(rules + " " + percent + " failed");
        }
    }

    private static double secondsSince(long start) {
        return (System.nanoTime() - start) / 1e9;
    }

    private void lookups(int count) {
        String expected = "service:wbem:https://" + HOST + ":" + PORT;
        List<Double> seconds = new ArrayList<>();
        int found = 0;
        for (int i = 0; i < count; i++) {
            long start = System.nanoTime();
            String[] servers = plugin.discoverCIMOMs();
            seconds.add(secondsSince(start));
            if (servers != null && Arrays.asList(servers).contains(expected)) {
                found++;
            }
        }
        out.put("lookups", count);
        out.put("lookups_found", found);
        out.put("lookup_seconds", seconds);
    }

    private int logIn() {
        return plugin.authenticateUser(RequestBuffers.loginBlock(HOST, PORT, USER, PASSWORD, "cimtest"));
    }

    private void logins(int count) {
        List<Double> seconds = new ArrayList<>();
        List<Integer> results = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            long start = System.nanoTime();
            results.add(logIn());
            seconds.add(secondsSince(start));
        }
        out.put("logins", count);
        out.put("login_results", results);
        out.put("login_seconds", seconds);
    }

    /**
     * One command through InvokeCommandEx: the simulator answers each data byte inverted. The
     * status is the request's retVal, or -1 when it is 0 and the answer is not the simulator's.
     */
    private int relayStatus(int index) {
        byte[] data = new byte[64];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i * 7 + index);
        }
        byte[] request = RequestBuffers.commandRequest(HOST, PORT, USER, PASSWORD,
                RequestBuffers.commandRecord(1, 2, 0x01000000, data.length), data);
        ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL, UNTOUCHED);
        plugin.processPXPassthroughCommand(request);
        int retVal = RequestBuffers.retVal(request);
        byte[] answer = RequestBuffers.dataArea(request);
        for (int i = 0; i < data.length; i++) {
            if (retVal == 0 && answer[i] != (byte) ~data[i]) {
                return -1;
            }
        }
        return retVal;
    }

    private boolean relay(int index) {
        return relayStatus(index) == 0;
    }

    private void relays(int count) {
        List<Double> seconds = new ArrayList<>();
        List<Integer> statuses = new ArrayList<>();
        int ok = 0;
        long all = System.nanoTime();
        for (int i = 0; i < count; i++) {
            long start = System.nanoTime();
            int status = relayStatus(i);
            if (status == 0) {
                ok++;
            }
            statuses.add(status);
            seconds.add(secondsSince(start));
        }
        out.put("relay_statuses", statuses);
        out.put("relays", count);
        out.put("relays_ok", ok);
        out.put("relay_seconds", seconds);
        out.put("relays_total_seconds", secondsSince(all));
    }

    private Object control(String path, String body, int timeoutSeconds) throws IOException, InterruptedException {
        HttpRequest request = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + sim.controlPort() + path))
                .timeout(Duration.ofSeconds(timeoutSeconds))
                .header("Content-Type", "application/json")
                .POST(HttpRequest.BodyPublishers.ofString(body))
                .build();
        HttpResponse<String> answer = HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofString());
        if (answer.statusCode() != 200) {
            throw new IOException("hostsim " + path + ": " + answer.statusCode() + " " + answer.body());
        }
        return Json.parse(answer.body());
    }

    private void alerts(int count, int retry, int timeout) throws Exception {
        if (count == 0) {
            return;
        }
        long start = System.nanoTime();
        Map<?, ?> answer = (Map<?, ?>) control("/alerts", "{\"count\": " + count + ", \"connections\": 8,"
                + " \"destination\": \"http://" + HOST + ":5990/test\", \"connection_per_alert\": true,"
                + " \"retry\": " + retry + ", \"retry_interval\": 1, \"connect_timeout\": " + timeout + ","
                + " \"answer_timeout\": " + timeout + "}", 3600);
        double sending = secondsSince(start);
        Map<?, ?> result = (Map<?, ?>) ((List<?>) answer.get("results")).get(0);
        // Records still on their way when the host has its last answer: until none comes for a while.
        int[] times = new int[count + 1];
        int delivered = 0;
        int twice = 0;
        int strays = 0;
        byte[] record;
        while ((record = records.poll(SETTLE_MILLIS, TimeUnit.MILLISECONDS)) != null) {
            long seq = new EventRecord(record).seqNum;
            if (seq < 1 || seq > count) {
                strays++;
            } else if (times[(int) seq]++ == 0) {
                delivered++;
            } else {
                twice++;
            }
        }
        out.put("alerts", count);
        out.put("alerts_delivered", delivered);
        out.put("alerts_twice", twice);
        out.put("alerts_stray", strays);
        out.put("alerts_seconds", sending);
        out.put("alerts_retry", retry);
        out.put("alerts_timeout", timeout);
        for (String key : new String[] {"ok", "attempts", "retried", "closed_unanswered", "timed_out"}) {
            out.put("alerts_sender_" + key, result.get(key));
        }
        List<String> errors = new ArrayList<>();
        for (Object e : (List<?>) result.get("errors")) {
            errors.add(String.valueOf(e).replaceAll("[^ -~]|[\"\\\\]", "'"));
        }
        out.put("alerts_sender_errors", errors);
    }

    /** A relay and then a login, each started during a partition of the given length. */
    private void partition(int seconds) throws Exception {
        for (String what : new String[] {"relay", "login"}) {
            setLoss(100);
            long healAt = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            Thread heal = new Thread(() -> {
                try {
                    Thread.sleep(Math.max(0, (healAt - System.nanoTime()) / 1000000));
                    setLoss(loss);
                } catch (IOException | InterruptedException e) {
                    throw new IllegalStateException(e);
                }
            }, "heal");
            Thread.sleep(1000);
            heal.start();
            long start = System.nanoTime();
            boolean ok = what.equals("relay") ? relay(0) : logIn() == 0;
            long end = System.nanoTime();
            heal.join();
            out.put("partition_" + what + "_ok", ok);
            out.put("partition_" + what + "_seconds", (end - start) / 1e9);
            out.put("partition_" + what + "_after_heal_seconds", (end - healAt) / 1e9);
        }
        out.put("partition_seconds", seconds);
    }
}
