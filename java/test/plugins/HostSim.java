// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The managed-host simulator (tools/hostsim) as a subprocess: started with a scenario, its JSON
 * ready line read back, its control interface and its request log at hand. Close it to stop it.
 * The source tree comes from the system property cimplugin.source.
 */
public final class HostSim implements AutoCloseable {

    private final Process process;
    private final Path logFile;
    private final Map<String, Object> ready;
    private final HttpClient http = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(10)).build();

    /** Starts the simulator with the scenario text (JSON); slp answers SLP (only inside a namespace). */
    public HostSim(String scenarioJson, boolean slp) throws IOException {
        this(scenarioJson, slp, List.of());
    }

    /** The same, with further command-line arguments for the simulator (--cert FILE --key FILE, ...). */
    public HostSim(String scenarioJson, boolean slp, List<String> arguments) throws IOException {
        Path dir = Files.createTempDirectory("hostsim");
        Path scenario = dir.resolve("scenario.json");
        Files.write(scenario, scenarioJson.getBytes(StandardCharsets.UTF_8));
        logFile = dir.resolve("requests.log");
        List<String> command = new ArrayList<>(List.of("python3", script().toString(), "--scenario",
                scenario.toString(), "--log", logFile.toString(), "--exit-on-stdin-eof"));
        if (slp) {
            command.add("--slp");
        }
        command.addAll(arguments);
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String line = out.readLine();
        if (line == null) {
            throw new IOException("hostsim ended before it was ready (exit " + waitExit() + ")");
        }
        ready = Json.object(line);
        if (!Boolean.TRUE.equals(ready.get("ready"))) {
            throw new IOException("hostsim not ready: " + line);
        }
    }

    /** The simulator script in the source tree. */
    public static Path script() {
        String source = System.getProperty("cimplugin.source", ".");
        return Paths.get(source, "tools", "hostsim", "hostsim.py");
    }

    public static boolean available() {
        return Files.isRegularFile(script());
    }

    public Map<String, Object> ready() {
        return ready;
    }

    @SuppressWarnings("unchecked")
    public List<Map<String, Object>> servers() {
        return (List<Map<String, Object>>) ready.get("servers");
    }

    /** Port of the first server, or of the one named. */
    public int port(String name) {
        for (Map<String, Object> server : servers()) {
            if (name == null || name.equals(server.get("name"))) {
                return ((Number) server.get("port")).intValue();
            }
        }
        throw new IllegalArgumentException("no server " + name);
    }

    public int port() {
        return port(null);
    }

    public String address() {
        return (String) servers().get(0).get("address");
    }

    public int controlPort() {
        return ((Number) ready.get("control_port")).intValue();
    }

    /** A call of the control interface: method ("GET", "POST", ...), path with query, JSON body or null. */
    public Object control(String method, String path, String body) throws IOException, InterruptedException {
        HttpRequest.Builder request = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + controlPort() + path))
                .timeout(Duration.ofSeconds(120))
                .method(method, body == null ? HttpRequest.BodyPublishers.noBody()
                        : HttpRequest.BodyPublishers.ofString(body));
        if (body != null) {
            request.header("Content-Type", "application/json");
        }
        HttpResponse<String> answer = http.send(request.build(), HttpResponse.BodyHandlers.ofString());
        if (answer.statusCode() / 100 != 2) {
            throw new IOException("hostsim " + method + " " + path + ": " + answer.statusCode() + " " + answer.body());
        }
        return answer.body().isEmpty() ? null : Json.parse(answer.body());
    }

    /** The instances of className (and its subclasses) the simulator holds, in every namespace. */
    @SuppressWarnings("unchecked")
    public List<Map<String, Object>> objects(String className) throws IOException, InterruptedException {
        Map<String, Object> answer = (Map<String, Object>) control("GET", "/objects?class=" + className, null);
        return (List<Map<String, Object>>) answer.get("objects");
    }

    /** The value of an object's property, as objects lists it; null when it has none. */
    @SuppressWarnings("unchecked")
    public static Object property(Map<String, Object> object, String name) {
        for (Map<String, Object> p : (List<Map<String, Object>>) object.get("properties")) {
            if (name.equals(p.get("name"))) {
                return p.get("value");
            }
        }
        return null;
    }

    /** Every entry of the request log so far. */
    public List<Map<String, Object>> log() throws IOException {
        List<Map<String, Object>> entries = new ArrayList<>();
        for (String line : Files.readAllLines(logFile, StandardCharsets.UTF_8)) {
            if (!line.isBlank()) {
                entries.add(Json.object(line));
            }
        }
        return entries;
    }

    /** The logged requests of one operation ("InvokeMethod", "CreateInstance", ...), of one method when given. */
    public List<Map<String, Object>> requests(String operation, String method) throws IOException {
        List<Map<String, Object>> out = new ArrayList<>();
        for (Map<String, Object> entry : log()) {
            if (operation.equals(entry.get("operation")) && (method == null || method.equals(entry.get("method")))) {
                out.add(entry);
            }
        }
        return out;
    }

    private int waitExit() {
        try {
            return process.waitFor(10, TimeUnit.SECONDS) ? process.exitValue() : -1;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return -1;
        }
    }

    @Override
    public void close() {
        process.destroy();
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
