// SPDX-License-Identifier: Apache-2.0
package plugins.console;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;

import plugins.CIMPlugin;
import plugins.EventRecord;
import plugins.RequestBuffers;

/**
 * A small administrator's console on plugins.CIMPlugin, for use against a real host (the commands
 * and their exit codes are in {@link #USAGE}).
 *
 * <p>Results go to standard output and nothing else does: the console's own messages go to
 * standard error, and the library's lines to standard error or the --log file (see
 * {@link LibraryLines}). The password comes from the environment variable CIMPLUGIN_PASSWORD or is
 * asked for on the terminal; never from the command line.
 */
public final class Console {

    static final String USAGE = String.join("\n",
            "usage: cimplugin-console [--log FILE] COMMAND ...",
            "  discover                      list the CIM servers that advertise \"QOR Support\" (SLP)",
            "  login       HOST PORT USER    log in once and say how it went",
            "  controllers HOST PORT USER    list the host's RAID controllers, one per line",
            "  send        HOST PORT USER COMMAND_FILE ANSWER_FILE",
            "                                relay one command record (40 bytes, then its data area);",
            "                                the answer (the same layout) is written to ANSWER_FILE",
            "  listen      HOST PORT USER    subscribe to the host's alerts and print each one; Ctrl-C",
            "                                unsubscribes and ends (a second Ctrl-C ends at once)",
            "  unsubscribe HOST PORT USER    delete the filter, handler and subscription a listen left",
            "                                on the host (killed, or ended by a second Ctrl-C)",
            "  help [COMMAND]                this text, or one command's",
            "Options (after the command; --log also before it):",
            "  --host-name NAME   the host's name as its SLP advertisement gives it; the login looks",
            "                     the host up by HOST first, then by NAME",
            "  --empty-password   log in with an empty password (an empty one is refused otherwise)",
            "  --log FILE         append the library's own lines to FILE instead of standard error",
            "  --tls              listen: the host is asked to send its alerts over TLS (see listen --help)",
            "HOST is the CIM server's address (at most 32 characters), PORT its HTTPS port (at most four",
            "digits, usually 5989). The password is read from CIMPLUGIN_PASSWORD or asked for.",
            "Exit status: 0 done; 1 failed (the reason is on standard error); 2 usage error; 3 done with",
            "a negative result (send: the command's retVal is not 0; discover: no server found;",
            "unsubscribe: nothing was there); 130 listen was left by a second Ctrl-C.");

    /** The options of every command that logs in, as its usage line shows them. */
    private static final String LOGIN_OPTIONS = " [--host-name NAME] [--empty-password]";

    private static final Map<String, String> COMMAND_USAGE = Map.of(
            "discover", "usage: cimplugin-console [--log FILE] discover\n"
                    + "Lists the service URL of every CIM server that advertises \"QOR Support\", one per line.\n"
                    + "Exit status 0 when one or more were found, 3 when none answered, 1 when the lookup failed.",
            "login", "usage: cimplugin-console [--log FILE] login HOST PORT USER" + LOGIN_OPTIONS + "\n"
                    + "Logs in to the CIM server at HOST:PORT as USER and prints \"logged in\" (exit 0),\n"
                    + "or says why not (exit 1).",
            "controllers", "usage: cimplugin-console [--log FILE] controllers HOST PORT USER" + LOGIN_OPTIONS + "\n"
                    + "Logs in and prints the name of each RAID controller of the host, one per line.\n"
                    + "The user needs write permission: a read-only user can log in but not list controllers.",
            "send", "usage: cimplugin-console [--log FILE] send HOST PORT USER COMMAND_FILE ANSWER_FILE"
                    + LOGIN_OPTIONS + "\n"
                    + "Logs in and relays the command in COMMAND_FILE (the 40-byte command record, then its\n"
                    + "data area); writes the answer (the same layout) to ANSWER_FILE and prints its retVal.\n"
                    + "Exit status 0 when retVal is 0, 3 when it is not, 1 when the command was not carried out\n"
                    + "(ANSWER_FILE is then not written).",
            "listen", "usage: cimplugin-console [--log FILE] listen HOST PORT USER [--tls]" + LOGIN_OPTIONS + "\n"
                    + "Logs in, receives alerts on TCP port 5990, subscribes to the host's alerts and prints\n"
                    + "each one on a line of its own. The filter, handler and subscription it creates on the\n"
                    + "host are named HOST_ and this machine's address on its connection to the host.\n"
                    + "--tls asks the host to send them over TLS (to https://ADDRESS:5990/test; the same as\n"
                    + "CIMPLUGIN_ALERT_SCHEME=https): port 5990 then takes TLS beside plain HTTP, presenting\n"
                    + "server.cert, and a host that presents a certificate must present the one known_servers\n"
                    + "pins for it.\n"
                    + "Ctrl-C (or SIGTERM, SIGHUP) unsubscribes and ends (exit 0, or 1 when something is left\n"
                    + "on the host); a second Ctrl-C ends at once (exit 130) and says what is left there.",
            "unsubscribe", "usage: cimplugin-console [--log FILE] unsubscribe HOST PORT USER" + LOGIN_OPTIONS + "\n"
                    + "Logs in and deletes the filter, handler and subscription that listen creates on the host,\n"
                    + "for one that ended without deleting them (killed, a second Ctrl-C, a machine that went\n"
                    + "down). Run it from the machine that ran listen: the objects are named HOST_ and this\n"
                    + "machine's address on its connection to the host. Needs no port 5990. Prints what was\n"
                    + "deleted. Exit status 0 when all that was there was deleted, 3 when none of the three\n"
                    + "was there, 1 when one is still on the host (the host refused, or did not answer).");

    private static final String[] LOGIN_RESULTS = {
        "logged in", "credentials refused", "no write permission for this user", "no connection"};

    /** What retVal holds before a command: a value no answer from the host leaves there. */
    static final int RET_VAL_UNSET = 0xDEADBEEF;
    static final int LISTENER_PORT = 5990;
    /** The library's setting of the alerts' scheme (http or https). */
    static final String ALERT_SCHEME_VARIABLE = "CIMPLUGIN_ALERT_SCHEME";
    /** The descriptor on which the launcher passes the caller's standard output. */
    private static final int RESULTS_DESCRIPTOR = 3;
    private static final int MAX_HOST = 32;
    private static final int MAX_TEXT = 256;
    /** The longest name the library gives a filter and handler. */
    private static final int MAX_SUBSCRIPTION_NAME = 39;

    static final int EXIT_OK = 0;
    static final int EXIT_FAILED = 1;
    static final int EXIT_USAGE = 2;
    static final int EXIT_NEGATIVE = 3;

    private final PrintStream out;
    private final PrintStream err;
    private final LibraryLines lines;
    private final CIMPlugin plugin = new CIMPlugin();
    private String command;
    private String host;
    private String port;
    private String user;
    private String hostName;
    /** listen: whether the host is asked to send its alerts over TLS. */
    private boolean alertsOverTls;
    /** Whether an empty password is meant (--empty-password) rather than a mistake. */
    private boolean emptyPassword;
    private char[] password;
    /** send: the retVal and the answer (record and data area) of the relayed command. */
    private int lastRetVal;
    private byte[] lastAnswer;
    /** The library's lines of the last login. */
    private List<String> loginLines = List.of();
    /** listen: taken by the one thread that unsubscribes; its exit status once it has. */
    private final Object stopping = new Object();
    private Integer stopped;
    /** The subscription objects' name as a line of the library showed it; null until one does. */
    private volatile String subscriptionName;

    private Console(PrintStream out, PrintStream err, LibraryLines lines) {
        this.out = out;
        this.err = err;
        this.lines = lines;
    }

    public static void main(String[] args) {
        PrintStream out = results();
        List<String> rest = new ArrayList<>(Arrays.asList(args));
        int status;
        try {
            String logFile = option(rest, "--log");
            status = start(out, rest, logFile);
        } catch (UsageException e) {
            System.err.println("cimplugin-console: " + e.getMessage() + " (see cimplugin-console --help)");
            status = EXIT_USAGE;
        }
        out.flush();
        System.err.flush();
        System.exit(status);
    }

    private static int start(PrintStream out, List<String> args, String logFile) {
        OutputStream log;
        if (logFile == null) {
            log = System.err;
        } else {
            try {
                log = new FileOutputStream(logFile, true);
            } catch (IOException e) {
                System.err.println("cimplugin-console: cannot write the log file " + logFile + ": " + reason(e));
                return EXIT_FAILED;
            }
        }
        LibraryLines lines;
        try {
            lines = LibraryLines.start(log);
        } catch (IOException e) {
            lines = null;
        }
        Console console = new Console(out, System.err, lines);
        try {
            return console.run(args);
        } catch (UsageException e) {
            String where = console.command == null ? "" : " " + console.command;
            System.err.println("cimplugin-console" + where + ": " + e.getMessage() + " (see cimplugin-console"
                    + where + " --help)");
            return EXIT_USAGE;
        } catch (Failure e) {
            System.err.println("cimplugin-console: " + e.getMessage());
            return EXIT_FAILED;
        } finally {
            if (console.password != null) {
                Arrays.fill(console.password, '\0');
            }
            if (lines != null) {
                // Every line in the log, and the reader gone, before the exit.
                lines.finish();
            }
        }
    }

    /**
     * The caller's standard output, which the launcher hands over as descriptor 3. It is written
     * through that descriptor itself, so that it shares the caller's file offset (a script that
     * writes to the same file before and after gets the lines in order); the launcher opens
     * java.io to this program for that. Reopening the descriptor's path, in append mode, is the
     * fallback.
     */
    private static PrintStream results() {
        String path = System.getProperty("cimplugin.console.results");
        if (path == null || path.isEmpty()) {
            return System.out;
        }
        try {
            java.io.FileDescriptor descriptor = new java.io.FileDescriptor();
            java.lang.reflect.Field number = java.io.FileDescriptor.class.getDeclaredField("fd");
            number.setAccessible(true);
            number.setInt(descriptor, RESULTS_DESCRIPTOR);
            return new PrintStream(new FileOutputStream(descriptor), true, StandardCharsets.UTF_8);
        } catch (ReflectiveOperationException | RuntimeException e) {
            // Not opened to this program: the path below.
        }
        try {
            return new PrintStream(new FileOutputStream(path, true), true, StandardCharsets.UTF_8);
        } catch (IOException e) {
            // Standard output that cannot be opened again (a socket): results share it.
            return System.out;
        }
    }

    int run(List<String> args) {
        if (args.isEmpty()) {
            throw new UsageException("no command given");
        }
        String first = args.get(0);
        if (first.equals("--help") || first.equals("-h") || first.equals("help")) {
            if (args.size() > 1 && !COMMAND_USAGE.containsKey(args.get(1))) {
                throw new UsageException("unknown command \"" + args.get(1) + "\"");
            }
            out.println(args.size() > 1 ? COMMAND_USAGE.get(args.get(1)) : USAGE);
            return EXIT_OK;
        }
        if (!COMMAND_USAGE.containsKey(first)) {
            throw new UsageException("unknown command \"" + first + "\"");
        }
        command = first;
        List<String> rest = new ArrayList<>(args.subList(1, args.size()));
        if (rest.contains("--help") || rest.contains("-h")) {
            out.println(COMMAND_USAGE.get(command));
            return EXIT_OK;
        }
        hostName = option(rest, "--host-name");
        emptyPassword = flag(rest, "--empty-password");
        boolean tls = flag(rest, "--tls");
        if (tls && !command.equals("listen")) {
            throw new UsageException("--tls is an option of listen only (it asks the host to send its alerts over TLS)");
        }
        for (String arg : rest) {
            if (arg.startsWith("--")) {
                throw new UsageException("unknown option " + arg);
            }
        }
        switch (command) {
            case "discover":
                if (hostName != null || emptyPassword) {
                    throw new UsageException("discover logs in nowhere: it takes no "
                            + (hostName != null ? "--host-name" : "--empty-password"));
                }
                expectArguments(rest, "no arguments", 0);
                return discover();
            case "login":
                connection(rest, "HOST PORT USER", 0);
                return login() == 0 ? EXIT_OK : EXIT_FAILED;
            case "controllers":
                connection(rest, "HOST PORT USER", 0);
                return controllers();
            case "send":
                connection(rest, "HOST PORT USER COMMAND_FILE ANSWER_FILE", 2);
                return send(Paths.get(rest.get(3)), Paths.get(rest.get(4)));
            case "listen":
                connection(rest, "HOST PORT USER", 0);
                nameFits();
                tlsSetting(tls);
                return listen();
            case "unsubscribe":
                connection(rest, "HOST PORT USER", 0);
                nameFits();
                return unsubscribe();
            default:
                throw new UsageException("unknown command \"" + command + "\"");
        }
    }

    /** HOST PORT USER and extra more arguments, each checked against the field it goes into. */
    private void connection(List<String> rest, String expected, int extra) {
        expectArguments(rest, expected, 3 + extra);
        host = rest.get(0);
        port = rest.get(1);
        user = rest.get(2);
        if (host.isEmpty()) {
            throw new UsageException("HOST is empty");
        }
        fits("HOST", host, MAX_HOST);
        if (!port.matches("[0-9]{1,4}") || Integer.parseInt(port) == 0) {
            throw new UsageException("PORT must be one to four digits, not 0 (the login block has room for four)");
        }
        if (user.isEmpty()) {
            throw new UsageException("USER is empty");
        }
        fits("USER", user, MAX_TEXT);
        // The host name serves only the login's second SLP lookup; without one the library skips
        // that lookup rather than repeat the first.
        if (hostName == null) {
            hostName = "";
        }
        fits("--host-name", hostName, MAX_TEXT);
    }

    /**
     * The filter and handler are named HOST, "_" and this machine's address, in at most
     * MAX_SUBSCRIPTION_NAME characters: a HOST that leaves no room for the shortest address
     * ("1.2.3.4") can never be subscribed.
     */
    /**
     * The library reads the alert scheme from its process's environment, which a running JVM cannot
     * change: the launcher sets CIMPLUGIN_ALERT_SCHEME=https for --tls, and this checks that it did.
     */
    private void tlsSetting(boolean tls) {
        String scheme = System.getenv(ALERT_SCHEME_VARIABLE);
        alertsOverTls = scheme != null && scheme.equalsIgnoreCase("https");
        if (tls && !alertsOverTls) {
            throw new UsageException("--tls needs " + ALERT_SCHEME_VARIABLE + "=https in the program's environment"
                    + " (the cimplugin-console launcher sets it; it is " + (scheme == null ? "unset" : "\"" + scheme + "\"")
                    + " here)");
        }
    }

    private void nameFits() {
        int length = host.getBytes(StandardCharsets.UTF_8).length;
        int room = MAX_SUBSCRIPTION_NAME - "_1.2.3.4".length();
        if (length > room) {
            throw new UsageException("HOST \"" + host + "\" is " + length + " bytes long; " + command
                    + " names the host's objects HOST_ and this machine's address in at most " + MAX_SUBSCRIPTION_NAME
                    + " characters, so HOST can take at most " + room);
        }
    }

    private static void fits(String what, String text, int width) {
        int length = text.getBytes(StandardCharsets.UTF_8).length;
        if (length > width) {
            throw new UsageException(what + " \"" + text + "\" is " + length + " bytes long; the request has room for "
                    + width);
        }
    }

    /** Asks for the password (once) and loads the library. */
    private void prepare() {
        if (password == null) {
            password = readPassword();
            if (password.length == 0 && !emptyPassword) {
                throw new UsageException("the password is empty (" + (System.getenv("CIMPLUGIN_PASSWORD") != null
                        ? "CIMPLUGIN_PASSWORD is set to an empty text" : "nothing was typed")
                        + "), so nothing was sent; --empty-password logs in with an empty one");
            }
            ByteBuffer encoded = StandardCharsets.UTF_8.encode(java.nio.CharBuffer.wrap(password));
            int length = encoded.remaining();
            if (encoded.hasArray()) {
                Arrays.fill(encoded.array(), (byte) 0);
            }
            if (length > MAX_TEXT) {
                throw new Failure("the password is " + length + " bytes long; the request has room for " + MAX_TEXT);
            }
        }
        loadLibrary();
    }

    private static void loadLibrary() {
        try {
            CIMPlugin.loadLibrary();
        } catch (UnsatisfiedLinkError e) {
            throw new Failure("cannot load the plug-in library: " + e.getMessage());
        }
    }

    private <T> LibraryLines.Result<T> call(Supplier<T> call) {
        if (lines == null) {
            return new LibraryLines.Result<>(call.get(), List.of());
        }
        return lines.during(call);
    }

    private int discover() {
        loadLibrary();
        LibraryLines.Result<String[]> found = call(plugin::discoverCIMOMs);
        for (String line : found.lines) {
            if (line.startsWith("Exception in discoverCIMOM")) {
                for (String url : found.value) {
                    out.println(url);
                }
                throw new Failure("discover: the SLP lookup failed: " + line);
            }
        }
        if (found.value == null) {
            throw new Failure("discover: the library returned no list" + because(found.lines));
        }
        for (String url : found.value) {
            out.println(url);
        }
        if (found.value.length == 0) {
            err.println("cimplugin-console: discover: no CIM server advertising \"QOR Support\" answered");
            return EXIT_NEGATIVE;
        }
        return EXIT_OK;
    }

    /** Logs in; prints the outcome (on standard output for the login command, else on error). */
    private int login() {
        prepare();
        byte[] block = RequestBuffers.loginBlock(host, port, user, password, hostName);
        LibraryLines.Result<Integer> result = call(() -> plugin.authenticateUser(block));
        Arrays.fill(block, (byte) 0);
        loginLines = result.lines;
        int code = result.value;
        String meaning = code >= 0 && code < LOGIN_RESULTS.length ? LOGIN_RESULTS[code] : "unknown result " + code;
        if (code == 0) {
            if (command.equals("login")) {
                out.println("logged in");
            }
        } else if (code == 2) {
            err.println("cimplugin-console: " + command + ": " + host + ":" + port + " accepted the credentials of "
                    + user + ", but " + meaning + " (result 2): it can log in, not manage controllers");
        } else {
            err.println("cimplugin-console: " + command + ": login to " + host + ":" + port + " as " + user
                    + " failed: " + meaning + " (result " + code + ")" + because(result.lines));
        }
        return code;
    }

    /**
     * When the login did not find the host over SLP, it went on with the default namespaces,
     * which a host of other namespaces does not have: "; " and a sentence that says so.
     */
    private String slpHint() {
        if (loginLines.stream().noneMatch(line -> line.trim().equals("SLP does not find the server."))) {
            return "";
        }
        return "; the login did not find " + host + " over SLP and used the namespaces qor/qorov13 and root/interop"
                + (hostName.isEmpty() ? " (--host-name NAME looks it up by its name too)" : "");
    }

    private int controllers() {
        int code = login();
        if (code != 0) {
            return EXIT_FAILED;
        }
        LibraryLines.Result<String[]> names = call(plugin::getControllerNames);
        if (names.value == null) {
            throw new Failure("controllers: the library returned no list" + because(names.lines));
        }
        // The library lists what its enumerations found and absorbs their failures: an empty list
        // after a failed enumeration is a failure, not a host without controllers.
        if (names.value.length == 0
                && names.lines.stream().anyMatch(line -> line.trim().startsWith("Exception in getting"))) {
            throw new Failure("controllers: the host's controllers could not be listed" + because(names.lines)
                    + slpHint());
        }
        for (String name : names.value) {
            out.println(name);
        }
        return EXIT_OK;
    }

    private int send(Path commandFile, Path answerFile) {
        byte[] command = readCommandFile(commandFile);
        if (Files.isDirectory(answerFile)) {
            throw new Failure("send: ANSWER_FILE " + answerFile + " is a directory");
        }
        // The answer file is opened before anything is sent, so that an answer is never lost; it
        // is changed only once the command has been carried out.
        boolean created;
        FileChannel answer;
        try {
            try {
                answer = FileChannel.open(answerFile, StandardOpenOption.WRITE, StandardOpenOption.CREATE_NEW);
                created = true;
            } catch (FileAlreadyExistsException e) {
                answer = FileChannel.open(answerFile, StandardOpenOption.WRITE);
                created = false;
            }
        } catch (IOException e) {
            throw new Failure("send: cannot write ANSWER_FILE " + answerFile + ": " + reason(e));
        }
        try (FileChannel channel = answer) {
            int status = relay(command);
            writeAnswer(channel);
            out.println("retVal " + Integer.toUnsignedString(lastRetVal) + ", answer in " + answerFile);
            return status;
        } catch (IOException e) {
            throw new Failure("send: cannot write ANSWER_FILE " + answerFile + ": " + reason(e));
        } catch (RuntimeException e) {
            // Not carried out (a failure, or a password refused before anything was sent).
            if (created) {
                try {
                    Files.deleteIfExists(answerFile);
                } catch (IOException ignored) {
                    // The empty file stays; the message says what failed.
                }
            }
            throw e;
        }
    }

    /** Logs in and relays; the exit status when the relay completed, a Failure when it did not. */
    private int relay(byte[] command) {
        if (login() != 0) {
            throw new Failure("send: the command was not sent");
        }
        byte[] record = Arrays.copyOfRange(command, 0, RequestBuffers.COMMAND_RECORD_SIZE);
        byte[] data = Arrays.copyOfRange(command, RequestBuffers.COMMAND_RECORD_SIZE, command.length);
        byte[] request = RequestBuffers.commandRequest(host, port, user, password, record, data);
        ByteBuffer.wrap(request).order(java.nio.ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL,
                RET_VAL_UNSET);
        LibraryLines.Result<Void> result = call(() -> {
            plugin.processPXPassthroughCommand(request);
            return null;
        });
        Arrays.fill(request, 0, RequestBuffers.OFF_RET_VAL, (byte) 0);
        lastRetVal = RequestBuffers.retVal(request);
        if (lastRetVal == RET_VAL_UNSET) {
            throw new Failure("send: the command was not carried out (retVal was not written)" + because(result.lines)
                    + slpHint());
        }
        lastAnswer = Arrays.copyOfRange(request, RequestBuffers.OFF_CMD_PARAM, request.length);
        return lastRetVal == 0 ? EXIT_OK : EXIT_NEGATIVE;
    }

    private void writeAnswer(FileChannel channel) throws IOException {
        ByteBuffer bytes = ByteBuffer.wrap(lastAnswer);
        channel.position(0);
        while (bytes.hasRemaining()) {
            channel.write(bytes);
        }
        channel.truncate(lastAnswer.length);
        channel.force(false);
    }

    private static byte[] readCommandFile(Path file) {
        if (Files.isDirectory(file)) {
            throw new Failure("send: COMMAND_FILE " + file + " is a directory");
        }
        byte[] bytes;
        try {
            bytes = Files.readAllBytes(file);
        } catch (IOException e) {
            throw new Failure("send: cannot read COMMAND_FILE " + file + ": " + reason(e));
        }
        if (bytes.length < RequestBuffers.COMMAND_RECORD_SIZE) {
            throw new Failure("send: COMMAND_FILE " + file + " holds " + bytes.length
                    + " bytes; the command record alone takes " + RequestBuffers.COMMAND_RECORD_SIZE);
        }
        return bytes;
    }

    private int listen() {
        refuseTakenPort();
        if (login() != 0) {
            return EXIT_FAILED;
        }
        if (!plugin.initCIMPlugin()) {
            throw new Failure("listen: the alert hand-off could not be set up");
        }
        plugin.setEventListener(record -> {
            synchronized (out) {
                out.println("alert: " + printable(new EventRecord(record).toString()));
            }
        });
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.setDaemon(true);
        callbackThread.start();
        LibraryLines.Result<Void> started = call(() -> {
            plugin.startIndicationListener();
            return null;
        });
        for (String line : started.lines) {
            if (line.startsWith("Indication listener not started")) {
                stopHandoff(callbackThread);
                throw new Failure("listen: alerts cannot be received, so nothing was subscribed: " + line);
            }
        }
        Subscription subscribed = subscription(1);
        if (!subscribed.succeeded()) {
            err.println("cimplugin-console: listen: the subscription to " + host + "'s alerts failed: "
                    + subscribed.describe());
            if (subscribed.mayHaveCreated()) {
                Subscription removal = subscription(2);
                Leftovers removed = leftovers(removal);
                if (removed.outcome == Leftovers.Outcome.DELETED || removed.outcome == Leftovers.Outcome.NOTHING_THERE) {
                    err.println("cimplugin-console: listen: what the subscription had created was removed again");
                } else {
                    err.println("cimplugin-console: listen: removing it failed too: " + removed.summary
                            + outcomeDetail(removal) + "; " + unsubscribeHint());
                }
            }
            plugin.stopIndicationListener();
            stopHandoff(callbackThread);
            return EXIT_FAILED;
        }

        CountDownLatch stop = new CountDownLatch(1);
        AtomicInteger interrupts = new AtomicInteger();
        Runnable onSignal = () -> {
            if (interrupts.incrementAndGet() == 1) {
                err.println("cimplugin-console: listen: unsubscribing from " + host
                        + " (Ctrl-C again to leave at once)");
                stop.countDown();
            } else {
                err.println("cimplugin-console: listen: left at once, without unsubscribing: " + objects()
                        + " may still be on " + host + "; " + unsubscribeHint());
                out.flush();
                err.flush();
                leaveAtOnce();
            }
        };
        if (!handleSignals(onSignal)) {
            // No signal handling in this Java runtime: end the ordinary way, at the first Ctrl-C.
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                stop.countDown();
                unsubscribeAndStop(callbackThread);
            }));
        }
        err.println("cimplugin-console: listen: listening for alerts from " + host + " on port " + LISTENER_PORT
                + (alertsOverTls ? " over TLS" : "") + " through " + objects() + "; Ctrl-C ends");
        try {
            stop.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return unsubscribeAndStop(callbackThread);
    }

    private int unsubscribeAndStop(Thread callbackThread) {
        synchronized (stopping) {
            if (stopped != null) {
                return stopped;
            }
            Subscription removal = subscription(2);
            Leftovers removed = leftovers(removal);
            plugin.stopIndicationListener();
            stopHandoff(callbackThread);
            if (removed.outcome == Leftovers.Outcome.DELETED || removed.outcome == Leftovers.Outcome.NOTHING_THERE) {
                err.println("cimplugin-console: listen: unsubscribed: " + removed.summary);
                stopped = EXIT_OK;
            } else {
                String left = removed.outcome == Leftovers.Outcome.NOT_DONE
                        ? "; " + objects() + " are still on " + host : "";
                err.println("cimplugin-console: listen: unsubscribing failed: " + removed.summary + outcomeDetail(removal)
                        + left + "; " + unsubscribeHint());
                stopped = EXIT_FAILED;
            }
            if (lines != null) {
                lines.drain();
            }
            out.flush();
            err.flush();
            return stopped;
        }
    }

    /**
     * Deletes what a listen left on the host: exit 0 when what was there was deleted, 3 when
     * none of the three was there, 1 when one is still there (or the request was not made).
     */
    private int unsubscribe() {
        if (login() != 0) {
            return EXIT_FAILED;
        }
        Subscription removal = subscription(2);
        Leftovers removed = leftovers(removal);
        switch (removed.outcome) {
            case DELETED:
                out.println(removed.summary);
                return EXIT_OK;
            case NOTHING_THERE:
                out.println(removed.summary);
                return EXIT_NEGATIVE;
            default:
                throw new Failure("unsubscribe: " + removed.summary + outcomeDetail(removal));
        }
    }

    /** What an unsubscribe did; the objects' name, once a line shows it, is kept for later messages. */
    private Leftovers leftovers(Subscription removal) {
        Leftovers removed = Leftovers.of(removal.retVal, removal.lines, lines != null, host, unnamed());
        if (removed.name != null) {
            subscriptionName = removed.name;
        }
        return removed;
    }

    /** " (retVal N): the library's lines that say why", for a message about a failure. */
    private static String outcomeDetail(Subscription s) {
        return " (retVal " + Integer.toUnsignedString(s.retVal) + ")" + because(s.lines);
    }

    /** The filter and handler's name as the library built it, or what it is made of. */
    private String objects() {
        return "the filter, handler and subscription named "
                + (subscriptionName != null ? subscriptionName : unnamed());
    }

    private String unnamed() {
        return host + "_<this machine's address on its connection to the host>";
    }

    /** The command that removes what a listen left, for this host and user. */
    private String unsubscribeHint() {
        String line = "cimplugin-console unsubscribe " + shellWord(host) + " " + port + " " + shellWord(user)
                + (hostName.isEmpty() ? "" : " --host-name " + shellWord(hostName));
        return "to remove them: " + printable(line);
    }

    /** text as one word of a shell command line. */
    static String shellWord(String text) {
        if (text.matches("[A-Za-z0-9._:@%+=,/\\[\\]-]+")) {
            return text;
        }
        return "'" + text.replace("'", "'\\''") + "'";
    }

    private void stopHandoff(Thread callbackThread) {
        CIMPlugin.stopCallbackThread();
        try {
            callbackThread.join(10000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Refuses to go on when another program holds the listener's port. */
    private static void refuseTakenPort() {
        try (ServerSocket probe = new ServerSocket()) {
            probe.setReuseAddress(true);
            probe.bind(new InetSocketAddress(LISTENER_PORT));
        } catch (IOException e) {
            throw new Failure("listen: port " + LISTENER_PORT + " is in use by another program (" + reason(e)
                    + "); alerts could not be received, so nothing was subscribed");
        }
    }

    /** cmd 1 subscribes to the host's alerts, cmd 2 unsubscribes; the outcome the library reports. */
    private Subscription subscription(int cmd) {
        byte[] request = RequestBuffers.commandRequest(host, port, user, password,
                RequestBuffers.commandRecord(0, cmd, 0, 0), new byte[0]);
        ByteBuffer.wrap(request).order(java.nio.ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL,
                RET_VAL_UNSET);
        LibraryLines.Result<Void> result = call(() -> {
            plugin.processPXPassthroughCommand(request);
            return null;
        });
        Arrays.fill(request, 0, RequestBuffers.OFF_RET_VAL, (byte) 0);
        String name = Leftovers.nameFrom(result.lines);
        if (name != null) {
            subscriptionName = name;
        }
        return new Subscription(cmd, RequestBuffers.retVal(request), result.lines);
    }

    /**
     * A subscribe (cmd 1) or unsubscribe (cmd 2) request: the retVal the library writes for it
     * (the table in the README) and its lines. What an unsubscribe did is read by {@link Leftovers}.
     */
    static final class Subscription {
        final int cmd;
        final int retVal;
        final List<String> lines;

        Subscription(int cmd, int retVal, List<String> lines) {
            this.cmd = cmd;
            this.retVal = retVal;
            this.lines = lines;
        }

        /** Subscribe: all three created. */
        boolean succeeded() {
            if (retVal == RET_VAL_UNSET) {
                // A library that does not report the outcome: its lines are all there is to go by.
                return lines.stream().noneMatch(line -> line.contains("Exception") || line.contains("failed"));
            }
            return retVal == Leftovers.OK;
        }

        /** Whether the host may hold something this subscribe created (so an unsubscribe is due). */
        boolean mayHaveCreated() {
            return retVal != Leftovers.NO_CONNECTION && retVal != Leftovers.NAME_TOO_LONG;
        }

        /** What a subscribe's retVal says. */
        String describe() {
            String what;
            switch (retVal) {
                case Leftovers.OK:
                    what = "filter, handler and subscription created";
                    break;
                case Leftovers.NO_CONNECTION:
                    what = "no connection to the host; nothing changed there";
                    break;
                case Leftovers.NAME_TOO_LONG:
                    what = "the host's address, \"_\" and this machine's address make more than 39 characters;"
                            + " nothing was sent";
                    break;
                case Leftovers.FILTER_FAILED:
                    what = "the filter was not created";
                    break;
                case Leftovers.HANDLER_FAILED:
                    what = "the handler was not created";
                    break;
                case Leftovers.SUBSCRIPTION_FAILED:
                    what = "the subscription was not created";
                    break;
                case RET_VAL_UNSET:
                    what = "no outcome reported";
                    break;
                default:
                    what = "unknown outcome";
                    break;
            }
            return what + outcomeDetail(this);
        }
    }

    /**
     * Installs onSignal for SIGINT, SIGTERM and SIGHUP (a closed terminal) in place of the
     * runtime's own handling, which would run the shutdown and ignore every further Ctrl-C. The
     * signal API is reached by reflection: it is not part of the standard platform, and a runtime
     * without it gets the ordinary shutdown.
     */
    private static boolean handleSignals(Runnable onSignal) {
        try {
            Class<?> signalClass = Class.forName("sun.misc.Signal");
            Class<?> handlerClass = Class.forName("sun.misc.SignalHandler");
            InvocationHandler invocation = (proxy, method, methodArgs) -> {
                if (method.getName().equals("handle")) {
                    onSignal.run();
                    return null;
                }
                return defaultObjectMethod(proxy, method, methodArgs);
            };
            Object handler = Proxy.newProxyInstance(Console.class.getClassLoader(), new Class<?>[] {handlerClass},
                    invocation);
            Method handle = signalClass.getMethod("handle", signalClass, handlerClass);
            for (String name : new String[] {"INT", "TERM", "HUP"}) {
                handle.invoke(null, signalClass.getConstructor(String.class).newInstance(name), handler);
            }
            return true;
        } catch (ReflectiveOperationException | RuntimeException e) {
            return false;
        }
    }

    /**
     * Ends the process by SIGINT itself, as a program without a handler would end: no exit code
     * runs, so nothing (the plug-in's static objects among them) is torn down under the call that
     * is still waiting for the host, which would corrupt the heap. The caller sees the usual
     * status of an interrupted program (130 from a shell). Runtime.halt is the fallback.
     */
    private static void leaveAtOnce() {
        try {
            Class<?> signalClass = Class.forName("sun.misc.Signal");
            Class<?> handlerClass = Class.forName("sun.misc.SignalHandler");
            Object interrupt = signalClass.getConstructor(String.class).newInstance("INT");
            signalClass.getMethod("handle", signalClass, handlerClass).invoke(null, interrupt,
                    handlerClass.getField("SIG_DFL").get(null));
            // Sent to the process, not raised in this thread, which the runtime may have blocked
            // it in.
            new ProcessBuilder("kill", "-s", "INT", Long.toString(ProcessHandle.current().pid()))
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(ProcessBuilder.Redirect.DISCARD)
                    .start().waitFor();
            Thread.sleep(10000);
        } catch (ReflectiveOperationException | RuntimeException | IOException e) {
            // No signal API: halt below.
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        Runtime.getRuntime().halt(130);
    }

    private static Object defaultObjectMethod(Object proxy, Method method, Object[] args) {
        switch (method.getName()) {
            case "hashCode":
                return System.identityHashCode(proxy);
            case "equals":
                return proxy == args[0];
            default:
                return "signal handler";
        }
    }

    private static char[] readPassword() {
        String fromEnvironment = System.getenv("CIMPLUGIN_PASSWORD");
        if (fromEnvironment != null) {
            return fromEnvironment.toCharArray();
        }
        java.io.Console terminal = System.console();
        if (terminal != null) {
            char[] typed = terminal.readPassword("Password: ");
            if (typed == null) {
                throw new Failure("no password given");
            }
            return typed;
        }
        return readPasswordFromTerminal();
    }

    /**
     * Under the launcher standard output is a pipe, so the runtime offers no console: the password
     * is read from the controlling terminal itself, with its echo turned off meanwhile.
     */
    private static char[] readPasswordFromTerminal() {
        java.io.File tty = new java.io.File("/dev/tty");
        byte[] typed = new byte[MAX_TEXT * 4 + 2];
        int length = 0;
        try (java.io.FileInputStream in = new java.io.FileInputStream(tty);
             FileOutputStream prompt = new FileOutputStream(tty)) {
            Thread restore = new Thread(() -> stty(tty, "echo"));
            Runtime.getRuntime().addShutdownHook(restore);
            stty(tty, "-echo");
            try {
                prompt.write("Password: ".getBytes(StandardCharsets.US_ASCII));
                prompt.flush();
                for (int b; length < typed.length && (b = in.read()) >= 0 && b != '\n';) {
                    typed[length++] = (byte) b;
                }
            } finally {
                stty(tty, "echo");
                Runtime.getRuntime().removeShutdownHook(restore);
                prompt.write('\n');
            }
            if (length > 0 && typed[length - 1] == '\r') {
                length--;
            }
            java.nio.CharBuffer chars = StandardCharsets.UTF_8.decode(ByteBuffer.wrap(typed, 0, length));
            char[] password = new char[chars.remaining()];
            chars.get(password);
            if (chars.hasArray()) {
                Arrays.fill(chars.array(), '\0');
            }
            return password;
        } catch (IOException e) {
            throw new Failure("no terminal to ask for the password (" + reason(e) + "): set CIMPLUGIN_PASSWORD");
        } finally {
            Arrays.fill(typed, (byte) 0);
        }
    }

    private static void stty(java.io.File tty, String setting) {
        try {
            new ProcessBuilder("stty", setting).redirectInput(ProcessBuilder.Redirect.from(tty))
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(ProcessBuilder.Redirect.DISCARD)
                    .start().waitFor();
        } catch (IOException e) {
            // Without stty the typed password shows; it is still read.
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Lines of the library that say something went wrong (the rest trace its progress). */
    private static final java.util.regex.Pattern TROUBLE = java.util.regex.Pattern.compile(
            "(?i).*(exception|fail|error|refused|cannot|\\bnot\\b|\\bno\\b).*");

    /**
     * ": LINE; LINE" for a failed call: the library's lines that say what went wrong, or its last
     * line when none does; nothing when it wrote none.
     */
    private static String because(List<String> lines) {
        List<String> shown = new ArrayList<>();
        String last = null;
        for (String line : lines) {
            String text = printable(line.trim());
            if (text.isEmpty()) {
                continue;
            }
            last = text;
            if (TROUBLE.matcher(text).matches()) {
                shown.add(text);
            }
        }
        if (shown.isEmpty() && last != null) {
            shown.add(last);
        }
        return shown.isEmpty() ? "" : ": " + String.join("; ", shown);
    }

    /** Control characters shown as \xNN, so that a peer's text cannot start a line of its own. */
    static String printable(String text) {
        StringBuilder b = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c < 0x20 || c == 0x7f) {
                b.append(String.format("\\x%02x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }

    private static String reason(IOException e) {
        if (e instanceof NoSuchFileException) {
            return "no such file or directory";
        }
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof FileAlreadyExistsException) {
            return "it exists";
        }
        String message = e.getMessage();
        if (message == null) {
            return e.getClass().getSimpleName();
        }
        // java.io names the file, then the system's reason in parentheses: the caller named the file.
        int open = message.lastIndexOf(" (");
        if (e instanceof java.io.FileNotFoundException && open >= 0 && message.endsWith(")")) {
            String why = message.substring(open + 2, message.length() - 1);
            return why.isEmpty() ? message : Character.toLowerCase(why.charAt(0)) + why.substring(1);
        }
        return message;
    }

    private static String option(List<String> args, String name) {
        int i = args.indexOf(name);
        if (i < 0) {
            return null;
        }
        if (i + 1 >= args.size()) {
            throw new UsageException(name + " needs a value");
        }
        String value = args.get(i + 1);
        args.subList(i, i + 2).clear();
        if (args.contains(name)) {
            throw new UsageException(name + " given twice");
        }
        return value;
    }

    /** Whether the flag name is among args (taken out of them); given twice is an error. */
    private static boolean flag(List<String> args, String name) {
        if (!args.remove(name)) {
            return false;
        }
        if (args.contains(name)) {
            throw new UsageException(name + " given twice");
        }
        return true;
    }

    private static void expectArguments(List<String> args, String expected, int count) {
        if (args.size() != count) {
            throw new UsageException("expected " + expected + ", got " + args.size() + " argument"
                    + (args.size() == 1 ? "" : "s"));
        }
    }

    /** A command line the console cannot use: one line and a hint, exit status 2. */
    private static final class UsageException extends RuntimeException {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** Work that failed: one line on standard error, exit status 1. */
    private static final class Failure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Failure(String message) {
            super(message);
        }
    }
}
