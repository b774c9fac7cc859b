/* The two guides as slides: screen 9 (where to put the microphone for the listening
   positions) and screen 19 (how to measure each speaker up close). A slide counts as seen
   once it was shown; flowState.guideSlidesViewed[screen] turns true when every slide of
   the guide was, which is the screen's gate. The drawings are small inline SVG made from
   shapes, no pictures. Runs on the page's one thread. */
const guideSlides = (() => {
  const SVG = "http://www.w3.org/2000/svg";

  // Shapes of the drawings: [tag, attributes]. Speakers are boxes, the microphone a dot
  // with a stick, the listening seat a rounded box.
  const speaker = (x, y) => ["rect", { x: x - 10, y: y - 12, width: 20, height: 24, rx: 3, class: "g-speaker" }];
  const mic = (x, y) => ["circle", { cx: x, cy: y, r: 5, class: "g-mic" }];
  const seat = (x, y) => ["rect", { x: x - 22, y: y - 14, width: 44, height: 28, rx: 8, class: "g-seat" }];
  const dot = (x, y) => ["circle", { cx: x, cy: y, r: 3, class: "g-dot" }];
  const line = (x1, y1, x2, y2) => ["line", { x1, y1, x2, y2, class: "g-line" }];
  const label = (x, y, text) => ["text", { x, y, class: "g-label", text }];

  const GUIDES = {
    9: [
      { title: "Start at your listening seat",
        text: "Put the microphone on a stand where your head is when you listen, at ear height, pointing straight up at the ceiling.",
        shapes: [speaker(60, 40), speaker(180, 40), seat(120, 120), mic(120, 112), line(120, 112, 120, 82), label(120, 150, "ear height, pointing up")] },
      { title: "Move it a little each time",
        text: "After each position, move the microphone 10 to 30 cm in any direction around the seat, and a little up or down. Spread the positions over the area where heads will be.",
        shapes: [speaker(60, 40), speaker(180, 40), seat(120, 120), mic(120, 112), dot(96, 104), dot(144, 104), dot(108, 128), dot(132, 128), dot(120, 96)] },
      { title: "Keep still and quiet",
        text: "Step out of the way of the speakers while a sweep plays, and keep the room quiet. The wizard counts down before each measurement so you have time to move.",
        shapes: [speaker(60, 40), speaker(180, 40), mic(120, 112), ["circle", { cx: 210, cy: 130, r: 9, class: "g-person" }], label(120, 150, "out of the path of the sound")] },
      { title: "Secondary positions",
        text: "Once the main seat is covered, measure other seats people use as secondary positions. They count toward the calibration after 30 primary positions.",
        shapes: [speaker(60, 40), speaker(180, 40), seat(120, 110), seat(60, 135), seat(180, 135), mic(60, 128), mic(180, 128)] },
    ],
    19: [
      { title: "One speaker at a time",
        text: "The nearfield measurements tell the wizard where your speakers stand. Each speaker is measured with the microphone close in front of it.",
        shapes: [speaker(60, 60), speaker(180, 60), mic(60, 88), line(60, 72, 60, 88), label(120, 140, "microphone in front of the speaker")] },
      { title: "Park the microphone",
        text: "Point the microphone at the middle of the speaker, at the distance the screen asks for (or on the grille). Then press Measure and keep still.",
        shapes: [speaker(120, 60), mic(120, 96), line(120, 72, 120, 96), label(150, 88, "distance")] },
      { title: "Every speaker plays",
        text: "While the microphone is parked, every speaker plays in turn, so that the wizard hears each one from that place. Repeat for each speaker in the list.",
        shapes: [speaker(60, 50), speaker(180, 50), speaker(120, 130), mic(60, 78), line(60, 78, 180, 50), line(60, 78, 120, 130)] },
    ],
  };

  const state = {}; // screen -> {at, seen: Set}

  function draw(shapes) {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 240 160");
    svg.setAttribute("class", "guide-drawing");
    svg.setAttribute("aria-hidden", "true");
    // Lines go under the shapes they join.
    const ordered = [...shapes.filter(([tag]) => tag === "line"), ...shapes.filter(([tag]) => tag !== "line")];
    for (const [tag, attributes] of ordered) {
      const element = document.createElementNS(SVG, tag);
      for (const [name, value] of Object.entries(attributes)) {
        if (name === "text") element.textContent = value;
        else element.setAttribute(name, String(value));
      }
      svg.append(element);
    }
    return svg;
  }

  function render(screen) {
    const slides = GUIDES[screen];
    const guide = state[screen];
    const root = byId("guide-" + screen);
    const slide = slides[guide.at];
    guide.seen.add(guide.at);
    if (guide.seen.size === slides.length) flowState.guideSlidesViewed[screen] = true;

    const title = document.createElement("h2");
    title.textContent = slide.title;
    const text = document.createElement("p");
    text.textContent = slide.text;
    const counter = document.createElement("p");
    counter.className = "hint guide-counter";
    counter.textContent = "Slide " + (guide.at + 1) + " of " + slides.length;
    const dots = document.createElement("div");
    dots.className = "guide-dots";
    slides.forEach((_, i) => {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "guide-dot" + (i === guide.at ? " current" : "") + (guide.seen.has(i) ? " seen" : "");
      button.setAttribute("aria-label", "Slide " + (i + 1));
      button.addEventListener("click", () => go(screen, i));
      dots.append(button);
    });
    const previous = document.createElement("button");
    previous.type = "button";
    previous.className = "guide-previous";
    previous.textContent = "Previous";
    previous.disabled = guide.at === 0;
    previous.addEventListener("click", () => go(screen, guide.at - 1));
    const next = document.createElement("button");
    next.type = "button";
    next.className = "guide-next";
    next.textContent = "Next slide";
    next.disabled = guide.at === slides.length - 1;
    next.addEventListener("click", () => go(screen, guide.at + 1));
    const row = document.createElement("div");
    row.className = "row guide-nav";
    row.append(previous, dots, next);
    root.replaceChildren(draw(slide.shapes), title, text, counter, row);
    if (currentPage === screen) pageFlows.render();
  }

  function go(screen, at) {
    const slides = GUIDES[screen];
    state[screen].at = Math.max(0, Math.min(slides.length - 1, at));
    render(screen);
  }

  /** Screen entered: the guide opens on its first slide; slides seen before stay seen. */
  function firstSlide(screen) {
    if (!state[screen] || !flowState.guideSlidesViewed[screen]) state[screen] = { at: 0, seen: new Set() };
    state[screen].at = 0;
    render(screen);
  }

  function install() {
    for (const screen of Object.keys(GUIDES).map(Number)) {
      state[screen] = { at: 0, seen: new Set() };
      pageFlows.register(screen, { firstSlide: () => firstSlide(screen) });
    }
  }

  return { install, slideCount: (screen) => (GUIDES[screen] || []).length };
})();
