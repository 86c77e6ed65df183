<?xml version="1.0" encoding="UTF-8"?>
<!--
  report.xsl: turns an exchange file into a readable HTML report, one table per catalogue with
  one row per part. Any other document, and any content of an exchange file that is no
  catalogue, is listed generically: elements, their attributes and their text.
  The report is self-contained: its style sheet is inline and it refers to nothing outside.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes" doctype-system="about:legacy-compat"/>
  <xsl:strip-space elements="*"/>

  <xsl:template match="/">
    <html lang="en">
      <head>
        <title>
          <xsl:choose>
            <xsl:when test="exchange/@filename != ''">
              <xsl:value-of select="concat('Report: ', exchange/@filename)"/>
            </xsl:when>
            <xsl:otherwise>
              <xsl:value-of select="concat('Report: ', name(*))"/>
            </xsl:otherwise>
          </xsl:choose>
        </title>
        <style>
body { font-family: system-ui, "Segoe UI", Helvetica, Arial, sans-serif; margin: 2em;
       color: #1d2125; background: #fff; line-height: 1.4; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
h2 { font-size: 1.2em; margin: 1.6em 0 .4em; border-bottom: 2px solid #3b6ea5; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .15em 1em; margin: 0; }
dl.facts dt { font-weight: 600; color: #55606b; }
dl.facts dd { margin: 0; }
table { border-collapse: collapse; margin-top: .6em; font-size: .92em; }
th, td { border: 1px solid #c9d1d9; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #eef3f8; }
tbody tr:nth-child(even) { background: #f8fafc; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.inactive { color: #8a939c; }
.empty { color: #8a939c; font-style: italic; }
ul.tree { list-style: none; padding-left: 1.2em; border-left: 1px dotted #c9d1d9; margin: .1em 0; }
ul.tree.top { padding-left: 0; border-left: none; }
.tag { color: #3b6ea5; font-weight: 600; }
.attr { color: #8250df; }
.value { color: #116329; }
.text { white-space: pre-wrap; }
footer { margin-top: 2em; font-size: .8em; color: #8a939c; }
        </style>
      </head>
      <body>
        <xsl:apply-templates select="*" mode="document"/>
        <footer>
          <xsl:text>Elements: </xsl:text>
          <xsl:value-of select="count(//*)"/>
        </footer>
      </body>
    </html>
  </xsl:template>

  <!-- An exchange file: its source, its unit, and its catalogues. -->
  <xsl:template match="exchange" mode="document">
    <h1>Exchange file</h1>
    <dl class="facts">
      <xsl:if test="@filename">
        <dt>Source file</dt>
        <dd><xsl:value-of select="@filename"/></dd>
      </xsl:if>
      <xsl:if test="@filepath">
        <dt>Source folder</dt>
        <dd><xsl:value-of select="@filepath"/></dd>
      </xsl:if>
      <xsl:if test="@units">
        <dt>Length unit</dt>
        <dd><xsl:value-of select="@units"/></dd>
      </xsl:if>
      <dt>Catalogues</dt>
      <dd><xsl:value-of select="count(catalogue)"/></dd>
    </dl>
    <xsl:apply-templates select="catalogue"/>
    <xsl:if test="*[not(self::catalogue)]">
      <h2>Other content</h2>
      <ul class="tree top">
        <xsl:apply-templates select="*[not(self::catalogue)]" mode="tree"/>
      </ul>
    </xsl:if>
  </xsl:template>

  <!-- Any other document element: the generic listing. -->
  <xsl:template match="*" mode="document">
    <h1>
      <xsl:text>Document </xsl:text>
      <span class="tag"><xsl:value-of select="name()"/></span>
    </h1>
    <ul class="tree top">
      <xsl:apply-templates select="." mode="tree"/>
    </ul>
  </xsl:template>

  <xsl:template match="catalogue">
    <h2>
      <xsl:text>Catalogue </xsl:text>
      <xsl:value-of select="@name"/>
      <xsl:if test="@revision">
        <xsl:value-of select="concat(' (revision ', @revision, ')')"/>
      </xsl:if>
    </h2>
    <dl class="facts">
      <dt>Parts</dt>
      <dd><xsl:value-of select="count(part)"/></dd>
      <dt>Active parts</dt>
      <dd><xsl:value-of select="count(part[@active = '1'])"/></dd>
      <dt>Pieces</dt>
      <dd><xsl:value-of select="sum(part/@count)"/></dd>
    </dl>
    <xsl:choose>
      <xsl:when test="part">
        <table>
          <thead>
            <tr>
              <th>Id</th>
              <th>Name</th>
              <th>Code</th>
              <th>Count</th>
              <th>Mass</th>
              <th>Active</th>
              <th>Faces</th>
              <th>Note</th>
            </tr>
          </thead>
          <tbody>
            <xsl:apply-templates select="part"/>
          </tbody>
        </table>
      </xsl:when>
      <xsl:otherwise>
        <p class="empty">No parts.</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="part">
    <tr>
      <xsl:if test="@active != '1'">
        <xsl:attribute name="class">inactive</xsl:attribute>
      </xsl:if>
      <td class="num"><xsl:value-of select="@id"/></td>
      <td><xsl:value-of select="@name"/></td>
      <td><xsl:value-of select="@code"/></td>
      <td class="num"><xsl:value-of select="@count"/></td>
      <td class="num"><xsl:value-of select="@mass"/></td>
      <td>
        <xsl:choose>
          <xsl:when test="@active = '1'">yes</xsl:when>
          <xsl:otherwise>no</xsl:otherwise>
        </xsl:choose>
      </td>
      <td>
        <xsl:for-each select="face">
          <xsl:if test="position() != 1">, </xsl:if>
          <xsl:value-of select="."/>
        </xsl:for-each>
      </td>
      <td><xsl:value-of select="note"/></td>
    </tr>
  </xsl:template>

  <!-- The generic listing: an element with its attributes, then its text and children. -->
  <xsl:template match="*" mode="tree">
    <li>
      <span class="tag"><xsl:value-of select="name()"/></span>
      <xsl:for-each select="@*">
        <xsl:text> </xsl:text>
        <span class="attr"><xsl:value-of select="name()"/></span>
        <xsl:text>=</xsl:text>
        <span class="value">
          <xsl:value-of select="concat('&quot;', ., '&quot;')"/>
        </span>
      </xsl:for-each>
      <xsl:if test="node()">
        <ul class="tree">
          <xsl:apply-templates select="node()" mode="tree"/>
        </ul>
      </xsl:if>
    </li>
  </xsl:template>

  <xsl:template match="text()" mode="tree">
    <li class="text"><xsl:value-of select="."/></li>
  </xsl:template>

  <xsl:template match="comment() | processing-instruction()" mode="tree"/>
</xsl:stylesheet>
