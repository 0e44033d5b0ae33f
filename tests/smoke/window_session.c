/* Plays a short desktop session with an application: starts it, waits for its top-level window with
 * the given title, keeps it up for a few seconds and then closes it the way a window manager's close
 * button does (a WM_DELETE_WINDOW client message). Exits with the application's own exit status, or 1
 * when the window never appeared, the application died early or did not quit within ten seconds.
 *
 *   window_session [-c COMMAND] TITLE SECONDS APPLICATION [ARGUMENTS...]
 *   window_session place TITLE X Y
 *
 * With -c, COMMAND runs through /bin/sh once the window has been up for SECONDS, and the window is closed
 * when the command has ended; a command that fails makes the session fail with the command's own exit
 * status, after the application has been closed all the same.
 *
 * With place, an application that is already running gets its window put with its top-left corner at
 * X, Y on the screen: the window with the title is waited for until it is on screen, moved there, and
 * watched until it has stayed there at one size for half a second (moved again if something else moved
 * it away). Prints the window's id, width and height; exits with 1 when that did not happen within
 * thirty seconds.
 *
 * Without a window manager the WM_PROTOCOLS atoms may not exist yet on the display, and an application
 * only announces the close protocol when they do, so they are created before the application starts. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The first window on screen with the given title. A window that is not mapped does not count: a toolkit
 * may create a window with the title and replace it before it shows one. */
static Window findWindow(Display* display, Window parent, const char* title)
{
    XTextProperty name;
    if (XGetWMName(display, parent, &name) && name.value != NULL)
    {
        const int same = name.nitems == strlen(title) && memcmp(name.value, title, name.nitems) == 0;
        XFree(name.value);
        XWindowAttributes attributes;
        if (same && XGetWindowAttributes(display, parent, &attributes) && attributes.map_state == IsViewable)
            return parent;
    }

    Window root, ancestor, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, parent, &root, &ancestor, &children, &count))
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findWindow(display, children[i], title);
        if (children != NULL)
            XFree(children);
    }
    return found;
}

/* Windows come and go while the tree is searched (an application creates and destroys helper windows as
 * it starts): asking about one that has just gone is not an error worth dying for. */
static int ignoreXErrors(Display* display, XErrorEvent* error)
{
    (void) display;
    (void) error;
    return 0;
}

static int hasExited(pid_t child, int* status)
{
    return waitpid(child, status, WNOHANG) == child;
}

/* Where a window is on the screen (its top-left corner inside any border) and how big it is. */
typedef struct
{
    int x, y;
    unsigned int width, height;
} Placement;

static int placementOf(Display* display, Window window, Placement* placement)
{
    XWindowAttributes attributes;
    Window child;
    if (!XGetWindowAttributes(display, window, &attributes)
        || !XTranslateCoordinates(display, window, attributes.root, 0, 0, &placement->x, &placement->y, &child))
        return 0;
    placement->width = (unsigned) attributes.width;
    placement->height = (unsigned) attributes.height;
    return 1;
}

static int placeWindow(Display* display, const char* title, int x, int y)
{
    Window window = 0;
    Placement last = { 0, 0, 0, 0 };
    int steadyTenths = 0, seen = 0;
    for (int tenth = 0; tenth < 300; ++tenth)
    {
        /* Searched again every time: the window found may have been replaced since. */
        const Window found = findWindow(display, DefaultRootWindow(display), title);
        Placement now = { 0, 0, 0, 0 };
        if (found == 0 || !placementOf(display, found, &now))
            steadyTenths = 0;
        else if (now.x != x || now.y != y)
        {
            /* Said once for each place the window is found at, not for every repeat while it gets there. */
            if (found != window || now.x != last.x || now.y != last.y)
                fprintf(stderr, "moving the window from %d,%d to %d,%d\n", now.x, now.y, x, y);
            seen = 1;
            XMoveWindow(display, found, x, y);
            XSync(display, False);
            steadyTenths = 0;
        }
        else
        {
            seen = 1;
            const int same = found == window && now.width == last.width && now.height == last.height;
            steadyTenths = same ? steadyTenths + 1 : 0;
            if (steadyTenths == 5)
            {
                printf("%lu %u %u\n", (unsigned long) found, now.width, now.height);
                return 0;
            }
        }
        window = found;
        last = now;
        usleep(100000);
    }
    fprintf(stderr, seen ? "the window \"%s\" did not stay at the place it was moved to\n"
                         : "the window \"%s\" never appeared\n",
            title);
    return 1;
}

static int runSession(Display* display, int argc, char** argv)
{
    const char* command = NULL;
    if (argc >= 3 && strcmp(argv[1], "-c") == 0)
    {
        command = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 4)
    {
        fprintf(stderr, "usage: window_session [-c COMMAND] TITLE SECONDS APPLICATION [ARGUMENTS...]\n");
        return 2;
    }
    const char* title = argv[1];
    const int seconds = atoi(argv[2]);

    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSync(display, False);

    const pid_t child = fork();
    if (child == 0)
    {
        execv(argv[3], argv + 3);
        perror("execv");
        _exit(127);
    }

    int status = 0;
    Window window = 0;
    for (int tenth = 0; tenth < 300 && window == 0; ++tenth)
    {
        if (hasExited(child, &status))
        {
            fprintf(stderr, "the application stopped before its window appeared\n");
            return 1;
        }
        window = findWindow(display, DefaultRootWindow(display), title);
        if (window == 0)
            usleep(100000);
    }
    if (window == 0)
    {
        fprintf(stderr, "the window \"%s\" never appeared\n", title);
        kill(child, SIGKILL);
        return 1;
    }

    sleep((unsigned) seconds);
    int commandFailure = 0;
    if (command != NULL)
    {
        const int commandStatus = system(command);
        commandFailure = !WIFEXITED(commandStatus) ? 1 : WEXITSTATUS(commandStatus);
        if (commandFailure != 0)
            fprintf(stderr, "the command failed\n");
    }
    if (hasExited(child, &status))
    {
        fprintf(stderr, "the application stopped on its own\n");
        return 1;
    }
    /* The window that is on screen now, in case the application replaced the one found first. */
    window = findWindow(display, DefaultRootWindow(display), title);
    if (window == 0)
    {
        fprintf(stderr, "the window \"%s\" is no longer on screen\n", title);
        kill(child, SIGKILL);
        return 1;
    }

    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) deleteWindow;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);

    for (int tenth = 0; tenth < 100; ++tenth)
    {
        if (hasExited(child, &status))
        {
            if (WIFEXITED(status))
                return commandFailure != 0 ? commandFailure : WEXITSTATUS(status);
            fprintf(stderr, "the application was ended by a signal\n");
            return 1;
        }
        usleep(100000);
    }
    fprintf(stderr, "the application did not quit within ten seconds of the close request\n");
    kill(child, SIGKILL);
    return 1;
}

int main(int argc, char** argv)
{
    Display* display = XOpenDisplay(NULL);
    if (display == NULL)
    {
        fprintf(stderr, "no X display\n");
        return 2;
    }
    XSetErrorHandler(ignoreXErrors);
    int status = 0;
    if (argc >= 2 && strcmp(argv[1], "place") == 0)
    {
        if (argc != 5)
        {
            fprintf(stderr, "usage: window_session place TITLE X Y\n");
            status = 2;
        }
        else
            status = placeWindow(display, argv[2], atoi(argv[3]), atoi(argv[4]));
    }
    else
        status = runSession(display, argc, argv);
    XCloseDisplay(display);
    return status;
}
