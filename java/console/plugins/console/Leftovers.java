// SPDX-License-Identifier: Apache-2.0
package plugins.console;

import java.util.ArrayList;
import java.util.List;

/**
 * What an unsubscribe left on the host, read from the retVal the library writes for it and from
 * the lines its lookups write.
 *
 * <p>The library deletes the subscription, then the filter, then the handler, each only when its
 * lookup found it; a refused deletion ends the sequence. retVal names the first of the three that
 * failed (its lookup, or its deletion refused), and 6 when all went well but one or more was not
 * on the host. The lines tell the rest: each lookup of a filter or handler writes "Name = " and
 * the instance's name, then the name it looks for, for every instance it reads, and "returning
 * filter ref" or "return handler ref" when one matches; a failed lookup writes "Exception in
 * getFilterRef:" (getHandlerRef, getSubscriptionRef); a refused deletion writes " Exception in
 * unsubscribeFromAEN: ". The subscription's lookup says nothing when it finds one.
 *
 * <p>retVal 6 is read as "nothing was there" when neither the filter nor the handler was found:
 * a subscription binds a filter and a handler of its own names, and hosts keep none whose filter
 * and handler are gone (they refuse to create one that names no existing object, and commonly to
 * delete a filter or handler that a subscription still refers to).
 */
final class Leftovers {

    static final int OK = 0;
    static final int NO_CONNECTION = 1;
    static final int NAME_TOO_LONG = 2;
    static final int FILTER_FAILED = 3;
    static final int HANDLER_FAILED = 4;
    static final int SUBSCRIPTION_FAILED = 5;
    static final int NOT_FOUND = 6;

    /** What became of the three objects, taken together. */
    enum Outcome {
        /** Everything that was there was deleted; nothing of these names is left. */
        DELETED,
        /** None of the three was on the host. */
        NOTHING_THERE,
        /** One or more is still on the host, or may be. */
        LEFT,
        /** The request was not made, or no outcome came back. */
        NOT_DONE
    }

    private static final String[] PARTS = {"subscription", "filter", "handler"};
    private static final int SUBSCRIPTION = 0;
    private static final int FILTER = 1;
    private static final int HANDLER = 2;

    final Outcome outcome;
    /** The three objects' name as the library built it; null when no line shows it. */
    final String name;
    /** One sentence: what was deleted, what is left. */
    final String summary;

    private Leftovers(Outcome outcome, String name, String summary) {
        this.outcome = outcome;
        this.name = name;
        this.summary = summary;
    }

    /**
     * The name the library gave the filter and handler, from a lookup's "Name = " line (it ends
     * with the name looked for), or from its "Subscription name ... is longer than" line; null
     * when the lines do not show it (no filter or handler at all on the host).
     */
    static String nameFrom(List<String> lines) {
        for (String line : lines) {
            String text = line.trim();
            if (text.startsWith("Name = ")) {
                for (String marker : new String[] {"Filter Name = ", "Handler Name = "}) {
                    int at = text.lastIndexOf(marker);
                    if (at >= 0) {
                        return text.substring(at + marker.length());
                    }
                }
            }
            if (text.startsWith("Subscription name ") && text.contains(" is longer than ")) {
                return text.substring("Subscription name ".length(), text.indexOf(" is longer than "));
            }
        }
        return null;
    }

    /**
     * Reads one unsubscribe. host is the host's address as given; unnamed stands for the name
     * when no line shows it. linesSeen is false when the library's lines could not be read (the
     * program was started without its launcher): retVal alone then tells what happened.
     */
    static Leftovers of(int retVal, List<String> lines, boolean linesSeen, String host, String unnamed) {
        String name = nameFrom(lines);
        String named = " named " + (name != null ? name : unnamed);
        boolean[] lookupFailed = new boolean[3];
        boolean[] found = new boolean[3];
        boolean refused = false;
        for (String line : lines) {
            String text = line.trim();
            lookupFailed[FILTER] |= text.startsWith("Exception in getFilterRef:");
            lookupFailed[HANDLER] |= text.startsWith("Exception in getHandlerRef:");
            lookupFailed[SUBSCRIPTION] |= text.startsWith("Exception in getSubscriptionRef:");
            found[FILTER] |= text.equals("returning filter ref");
            found[HANDLER] |= text.equals("return handler ref");
            refused |= text.startsWith("Exception in unsubscribeFromAEN:");
        }
        switch (retVal) {
            case OK:
                return new Leftovers(Outcome.DELETED, name,
                        "deleted from " + host + ": the subscription, the filter and the handler" + named);
            case NOT_FOUND:
                if (!linesSeen) {
                    return new Leftovers(Outcome.DELETED, name, "deleted from " + host + " what was there of the"
                            + " subscription, the filter and the handler" + named + " (one or more was not there)");
                }
                return notFound(name, host, named, found);
            case NO_CONNECTION:
                return new Leftovers(Outcome.NOT_DONE, name, "no connection to " + host + "; nothing changed there");
            case NAME_TOO_LONG:
                return new Leftovers(Outcome.NOT_DONE, name, "the host's address, \"_\" and this machine's address"
                        + " make more than 39 characters; nothing was sent");
            case FILTER_FAILED:
            case HANDLER_FAILED:
            case SUBSCRIPTION_FAILED:
                return left(retVal, name, host, named, lookupFailed, found, refused);
            case Console.RET_VAL_UNSET:
                return new Leftovers(Outcome.NOT_DONE, name, "the library reported no outcome");
            default:
                return new Leftovers(Outcome.NOT_DONE, name, "unknown outcome");
        }
    }

    private static Leftovers notFound(String name, String host, String named, boolean[] found) {
        if (!found[FILTER] && !found[HANDLER]) {
            String summary = name != null
                    ? "nothing to delete: no subscription, filter or handler" + named + " is on " + host
                    : "nothing to delete: " + host + " holds no alert filter or handler at all";
            return new Leftovers(Outcome.NOTHING_THERE, name, summary);
        }
        String summary;
        if (found[FILTER] && found[HANDLER]) {
            summary = "deleted from " + host + ": the filter and the handler" + named + "; the subscription was not there";
        } else {
            String deleted = found[FILTER] ? "filter" : "handler";
            String missing = found[FILTER] ? "handler" : "filter";
            summary = "deleted from " + host + ": the " + deleted + named + " (and the subscription, if there was one);"
                    + " the " + missing + " was not there";
        }
        return new Leftovers(Outcome.DELETED, name, summary);
    }

    /**
     * retVal 3, 4 or 5: which objects are still there. Without a failed lookup, retVal names the
     * deletion the host refused: it and the objects found after it are still there. A failed
     * lookup leaves its object unknown, and with a refusal as well every object not known to be
     * deleted may still be there.
     */
    private static Leftovers left(int retVal, String name, String host, String named, boolean[] lookupFailed,
                                  boolean[] found, boolean refused) {
        boolean anyLookupFailed = lookupFailed[SUBSCRIPTION] || lookupFailed[FILTER] || lookupFailed[HANDLER];
        List<String> still = new ArrayList<>();
        List<String> unknown = new ArrayList<>();
        if (refused && !anyLookupFailed) {
            int first = retVal == SUBSCRIPTION_FAILED ? SUBSCRIPTION : retVal == FILTER_FAILED ? FILTER : HANDLER;
            still.add(PARTS[first]);
            for (int part = first + 1; part < PARTS.length; part++) {
                if (found[part]) {
                    still.add(PARTS[part]);
                }
            }
        } else {
            for (int part = 0; part < PARTS.length; part++) {
                if (lookupFailed[part] || (refused && (part == SUBSCRIPTION || found[part]))) {
                    unknown.add(PARTS[part]);
                }
            }
            if (unknown.isEmpty()) {
                // Neither a failed lookup nor a refusal among the lines: what retVal says alone.
                unknown.add(PARTS[retVal == SUBSCRIPTION_FAILED ? SUBSCRIPTION : retVal == FILTER_FAILED ? FILTER
                        : HANDLER]);
            }
        }
        StringBuilder summary = new StringBuilder();
        if (!still.isEmpty()) {
            summary.append("still on ").append(host).append(": ").append(list(still)).append(named);
        }
        if (!unknown.isEmpty()) {
            summary.append(summary.length() == 0 ? "" : "; ").append("may still be on ").append(host).append(": ")
                    .append(list(unknown)).append(still.isEmpty() ? named : "");
        }
        return new Leftovers(Outcome.LEFT, name, summary.toString());
    }

    /** "the a", "the a and the b", "the a, the b and the c". */
    private static String list(List<String> parts) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < parts.size(); i++) {
            if (i > 0) {
                b.append(i == parts.size() - 1 ? " and " : ", ");
            }
            b.append("the ").append(parts.get(i));
        }
        return b.toString();
    }
}
