// The overlay page's elements: the menus and the chooser, the speech bubble, and pointer capture
// (the back end draws the characters). Texts from packs are set as text, never as markup.

/** @param {Document} doc */
export function createView(doc, win) {
  const body = doc.body;
  const element = (tag, className) => {
    const e = doc.createElement(tag);
    if (className) e.className = className;
    return e;
  };

  return {
    viewport: () => ({ width: win.innerWidth, height: win.innerHeight }),
    ratio: () => win.devicePixelRatio || 1,

    /** A menu of buttons ({text, choose}), with a title line when given; placed with `place`. */
    openMenu({ chooser, title, items }) {
      const menu = element('div', chooser ? 'menu choose' : 'menu');
      if (title) {
        const line = element('div', 'title');
        line.textContent = title;
        menu.append(line);
      }
      for (const item of items) {
        const button = element('button');
        button.type = 'button';
        button.textContent = item.text;
        button.addEventListener('click', () => item.choose());
        menu.append(button);
      }
      body.append(menu);
      return {
        size() {
          const r = menu.getBoundingClientRect();
          return { width: r.width, height: r.height };
        },
        place(left, top) {
          menu.style.left = `${left}px`;
          menu.style.top = `${top}px`;
        },
        rect() {
          const r = menu.getBoundingClientRect();
          return { x: r.left, y: r.top, width: r.width, height: r.height };
        },
        remove() {
          menu.remove();
        },
      };
    },

    showBubble(text) {
      const bubble = element('div', 'bubble');
      bubble.textContent = text;
      body.append(bubble);
      return {
        width: () => bubble.getBoundingClientRect().width,
        place(x, y) {
          bubble.style.left = `${x}px`;
          bubble.style.top = `${y}px`;
        },
        remove() {
          bubble.remove();
        },
      };
    },

    capture(pointerId) {
      try {
        doc.documentElement.setPointerCapture(pointerId);
      } catch {
        // A pointer that is already up cannot be captured; its release comes anyway.
      }
    },

    releaseCapture(pointerId) {
      try {
        if (doc.documentElement.hasPointerCapture(pointerId)) doc.documentElement.releasePointerCapture(pointerId);
      } catch {
        // Nothing held.
      }
    },
  };
}
